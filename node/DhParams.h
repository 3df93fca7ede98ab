#pragma once

#include <filesystem>
#include <string>

namespace tlsparams
{
// Generates Diffie-Hellman parameters of `bits` bits (generator 2, safe prime) and writes
// them to `file` as a PEM "DH PARAMETERS" block, the form `openssl dhparam` writes and
// PEM_read_DHparams reads. The file is replaced only once the whole block is written, so a
// failure leaves any previous file as it was. Runs in-process: no program is started.
// Returns false and sets `error` when generation or writing fails. Takes long: seconds for
// 2048 bits.
bool GenerateDhParamsFile(const std::filesystem::path& file, int bits, std::string& error);
}  // namespace tlsparams
