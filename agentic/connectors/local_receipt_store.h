// A receipt store of the Vadez shape without the Vadez application: receipt files under
// root/documents, named by their SHA-256 and extension, and one index root/index.json of the
// documents' records. For offline use and demonstrations; backs the same receipt tools.
//
// Every operation reads the index afresh; an upload rewrites it through a ".tmp" sibling, so
// a crash leaves the old or the new index. An upload whose metadata names an id already in
// the index is refused (a document is never replaced). Stored files get a linkable extension
// (receipts.h), so a store kept inside the receipt folder yields attachable links.
//
// No lock: one writer per root at a time. Errors: FileNotFoundError (missing file, missing
// stored copy), KeyError (unknown document), ValueError (index not JSON, id already stored),
// fs_util::FileError / filesystem_error (file-system failures).
#pragma once

#include "agentic/connectors/receipts.h"

#include <filesystem>

namespace agentic::connectors::vadez {

class LocalVadezStore : public ReceiptStore {
public:
    explicit LocalVadezStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& docs() const { return docs_; }
    const std::filesystem::path& index_path() const { return index_path_; }

    ReceiptRecord upload(const std::filesystem::path& path, const Json& metadata = nullptr) override;
    ReceiptRecord get(const std::string& document_id) override;
    std::vector<ReceiptRecord> search(const std::string& query, long long limit = 20) override;
    std::string stable_uri(const std::string& document_id) override;
    std::string stable_uri(const ReceiptRecord& record) override;

    Json _index() const;

private:
    std::filesystem::path root_, docs_, index_path_;
};

}  // namespace agentic::connectors::vadez
