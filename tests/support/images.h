// Images placed straight into the image table, as the container loader leaves them, for the download's
// tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace qxtest {

// An image the table keeps in a file: no bytes in memory, its size and the file's path. False when the
// table does not take the file.
[[nodiscard]] bool PutFileImage(int nType, const std::string& path, uint32_t size);

}  // namespace qxtest
