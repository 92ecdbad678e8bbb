#pragma once

// An output file written to a temporary file beside it and renamed over it only
// when everything was written, so that a failed command leaves no half file.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellble::cli {

class OutputFile {
  public:
    // Refuses (std::runtime_error) a path that names one of `inputs`.
    OutputFile(std::filesystem::path path, const std::vector<std::filesystem::path>& inputs);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();

    std::ostream& stream() { return out_; }
    // Flushes, checks and renames; throws std::runtime_error when writing failed.
    void commit();

  private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    std::ofstream out_;
    bool committed_ = false;
};

}  // namespace vellble::cli
