/*
 * Checks the matrix file code against numpy itself and then against damaged input. One test saves
 * a matrix, lets a Python script verify it and write three more files, and loads those back. The
 * other encodes in memory, checks the header layout and feeds broken bytes to the decoder.
 */
#include "platform/npy.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

const char* kPython = "/usr/bin/python3";

TEST(Npy, RoundTripThroughNumpy) {
    testsupport::TempDir tmp;
    npy::Matrix m(3, 4);
    // Values run from -1.0 to 4.5 in steps of 0.5, all exact in binary, so the script can compare
    // with ==.
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>(i) * 0.5f - 1.0f;
    npy::save(tmp / "a.npy", m);
    // numpy reads ours, and writes a float64 Fortran-order and a 1-D file for us.
    auto r = process::run({kPython, "-c",
                           "import numpy as np, sys\n"
                           "d = sys.argv[1]\n"
                           "a = np.load(d + '/a.npy')\n"
                           "assert a.dtype == np.float32 and a.shape == (3, 4), (a.dtype, a.shape)\n"
                           "assert (a == np.arange(12, dtype=np.float32).reshape(3, 4) * 0.5 - 1).all()\n"
                           "np.save(d + '/f.npy', np.asfortranarray(np.arange(6, dtype=np.float64).reshape(2, 3)))\n"
                           "np.save(d + '/v.npy', np.array([1.5, -2, 3], dtype=np.float32))\n"
                           "np.save(d + '/e.npy', np.zeros((0, 384), dtype=np.float32))\n",
                           tmp.path().string()});
    // A failed Python assert ends in a non-zero exit code. Going on would load files the script
    // had not written.
    ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
    auto f = npy::load(tmp / "f.npy");
    EXPECT_EQ(f.rows, 2u);
    EXPECT_EQ(f.cols, 3u);
    // Fortran order stores 0, 3, 1, 4, 2, 5, so the loader must reorder to rows as well as narrow
    // to float.
    EXPECT_EQ(f.data, (std::vector<float>{0, 1, 2, 3, 4, 5}));
    auto v = npy::load(tmp / "v.npy");
    EXPECT_EQ(v.rows, 1u);
    EXPECT_EQ(v.data, (std::vector<float>{1.5f, -2.0f, 3.0f}));
    auto e = npy::load(tmp / "e.npy");
    EXPECT_EQ(e.rows, 0u);
    EXPECT_EQ(e.cols, 384u);
    EXPECT_EQ(npy::decode(npy::encode(v, true)).data, v.data);
}

TEST(Npy, HeaderIsAlignedAndDamageIsRejected) {
    npy::Matrix m(2, 2);
    std::string bytes = npy::encode(m);
    // Four floats of 4 bytes make up the last 16 bytes.
    std::size_t header_end = bytes.size() - 16;
    EXPECT_EQ(header_end % 64, 0u);
    EXPECT_EQ(bytes[header_end - 1], '\n');
    for (std::string bad : {std::string(), std::string("NUMPY"), bytes.substr(0, bytes.size() - 1),
                            bytes.substr(0, 12)}) {
        EXPECT_THROW(npy::decode(bad), npy::NpyError) << bad.size();
    }
    std::string other = bytes;
    other.replace(other.find("<f4"), 3, "<i4");
    EXPECT_THROW(npy::decode(other), npy::NpyError);
    testsupport::TempDir tmp;
    EXPECT_THROW(npy::load(tmp / "missing.npy"), npy::NpyError);
}

}  // namespace
