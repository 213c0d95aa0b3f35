/*
 * Checks the embedder from model load to finished vectors: the load message, the 384-component
 * unit-length rows, batches of mixed lengths, failing files and the telemetry default. One test
 * recomputes a vector in Python from the weights stored in the model file, so pooling and
 * normalisation are checked against separate code. Because rows have length one, a plain dot
 * product serves as both the length check and the cosine similarity.
 */
#include "memory/minilm_embedder.h"
#include "memtest_util.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

using zandrel_memory::EmbedderError;
using zandrel_memory::MiniLMEmbedder;

namespace {

// Sums in double, so that rounding over 384 float products stays far below the 1e-5 tolerance used
// by the callers.
double dot(const float* a, const float* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

TEST(Embedder, LoadsThroughOnnxRuntimeAndLogsItsInputs) {
    // The capture has to exist before the embedder, since the message is logged during
    // construction.
    memtest::LogCapture logs;
    MiniLMEmbedder emb(memtest::test_model(), memtest::test_tokenizer());
    EXPECT_TRUE(logs.contains("INFO Embedding model loaded from " + memtest::test_model().string() +
                              " (inputs: ['input_ids', 'attention_mask', 'token_type_ids'])"));
    EXPECT_EQ(emb.tokenizer().max_length(), 256u);
}

TEST(Embedder, MeanPooledUnitVectorsMatchAnIndependentComputation) {
    MiniLMEmbedder emb(memtest::test_model(), memtest::test_tokenizer());
    const std::string text = "My sister lives in Madrid.";
    auto m = emb.embed({text});
    ASSERT_EQ(m.rows, 1u);
    ASSERT_EQ(m.cols, 384u);
    EXPECT_NEAR(dot(m.row(0), m.row(0), m.cols), 1.0, 1e-5);

    // The model computes tanh(W[id] + T[type]); numpy recomputes the pooled vector from the
    // weights in the file for the ids our tokenizer produced.
    std::ostringstream ids;
    // The trailing comma leaves an empty last field, which the script drops with "if x".
    for (auto id : emb.tokenizer().encode(text)) ids << id << ",";
    // A single unpadded text needs no attention mask, so the script takes a plain mean over all
    // tokens. It prints seven decimals, which keeps its rounding well inside 1e-5.
    auto r = process::run({"/usr/bin/python3", "-c",
                           "import sys, numpy as np, onnx\n"
                           "from onnx import numpy_helper\n"
                           "m = onnx.load(sys.argv[1])\n"
                           "w = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}\n"
                           "ids = [int(x) for x in sys.argv[2].split(',') if x]\n"
                           "h = np.tanh(w['word_embeddings'][ids] + w['type_embeddings'][0])\n"
                           "v = h.mean(axis=0)\n"
                           "v = v / np.linalg.norm(v)\n"
                           "print(' '.join('%.7f' % x for x in v))\n",
                           memtest::test_model().string(), ids.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
    std::istringstream in(r.out);
    for (std::size_t k = 0; k < 384; ++k) {
        // Reset for each component, so output that ends early is compared as 0 and not as the
        // previous value.
        double expected = 0;
        in >> expected;
        ASSERT_NEAR(m.row(0)[k], expected, 1e-5) << "component " << k;
    }
}

TEST(Embedder, PaddingAndBatchSizeDoNotChangeVectors) {
    MiniLMEmbedder big(memtest::test_model(), memtest::test_tokenizer());
    // Five texts do not divide evenly by 2, so a short last batch is covered as well. The long
    // second text forces padding on its neighbours, while embedding each text alone gives a
    // reference without any.
    MiniLMEmbedder small(memtest::test_model(), memtest::test_tokenizer(), 256, 2);
    std::vector<std::string> texts = {"dog", "the dog plays in the park and likes a walk", "guitar", "tea", "cafe"};
    auto a = big.embed(texts);
    auto b = small.embed(texts);
    ASSERT_EQ(a.rows, 5u);
    ASSERT_EQ(b.rows, 5u);
    for (std::size_t r = 0; r < 5; ++r) {
        auto single = big.embed({texts[r]});
        for (std::size_t k = 0; k < 384; ++k) {
            ASSERT_NEAR(a.row(r)[k], single.row(0)[k], 1e-5);
            ASSERT_NEAR(a.row(r)[k], b.row(r)[k], 1e-5);
        }
    }
    EXPECT_EQ(big.embed({}).rows, 0u);
}

TEST(Embedder, SharedWordsMeanHigherSimilarity) {
    MiniLMEmbedder emb(memtest::test_model(), memtest::test_tokenizer());
    // The first two texts share "dog", "the" and "park"; the third shares no word with the first.
    auto m = emb.embed({"my dog likes the park", "the dog and the park", "guitar hospital coffee"});
    EXPECT_GT(dot(m.row(0), m.row(1), 384), dot(m.row(0), m.row(2), 384));
}

TEST(Embedder, UnloadableFilesThrow) {
    testsupport::TempDir tmp;
    EXPECT_THROW(MiniLMEmbedder(tmp / "missing.onnx", memtest::test_tokenizer()), EmbedderError);
    testsupport::write_text(tmp / "broken.onnx", "this is not a model");
    EXPECT_THROW(MiniLMEmbedder(tmp / "broken.onnx", memtest::test_tokenizer()), EmbedderError);
    EXPECT_THROW(MiniLMEmbedder(memtest::test_model(), tmp / "missing.json"), zandrel_memory::TokenizerError);
}

TEST(Embedder, TelemetryDefaultsOffWithoutOverridingTheUser) {
    {
        testsupport::ScopedEnv unset("ORT_DISABLE_TELEMETRY", std::nullopt);
        zandrel_memory::default_ort_telemetry_off();
        ASSERT_NE(std::getenv("ORT_DISABLE_TELEMETRY"), nullptr);
        EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
    }
    // A value the user has already set, even "0", must survive the call.
    testsupport::ScopedEnv user("ORT_DISABLE_TELEMETRY", "0");
    zandrel_memory::default_ort_telemetry_off();
    EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "0");
}

}  // namespace
