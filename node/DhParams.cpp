/*
 * Generates Diffie-Hellman parameters in memory with OpenSSL and stores them as PEM text.
 * GenerateDhParamsFile creates a temporary file, gets the text from GeneratePem, writes and syncs
 * it, then renames the file into place. Failures reach the caller as text, taken from OpenSSL's
 * error queue or from errno.
 */
#include "node/DhParams.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tlsparams
{
namespace
{
// The generator `openssl dhparam` uses by default.
constexpr int kDhGenerator = 2;
// DH parameters are public: readable by whoever runs the server, as the tool leaves them.
constexpr mode_t kDhFileMode = 0644;

// These deleters let unique_ptr free the OpenSSL objects on the early returns too.
struct PkeyCtxFree
{
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree
{
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree
{
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string OpenSslError(const char* what)
{
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  // Empties the queue, so that leftover entries are not reported for a later failure.
  ERR_clear_error();
  return text;
}

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The PEM block of freshly generated parameters, or empty with `error` set.
std::string GeneratePem(int bits, std::string& error)
{
  // OpenSslError reads the oldest entry, which could otherwise stem from an earlier call on this
  // thread.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  // These calls may fail with 0 or a negative number, hence the comparisons with <= 0.
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_dh_paramgen_generator(ctx.get(), kDhGenerator) <= 0) {
    error = OpenSslError("cannot set up DH parameter generation");
    return {};
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &raw) <= 0) {
    error = OpenSslError("DH parameter generation failed");
    return {};
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> params(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_Parameters(bio.get(), params.get()) != 1) {
    error = OpenSslError("cannot write DH parameters");
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) {
    error = "cannot write DH parameters: empty output";
    return {};
  }
  // Copied, because data points into memory that the BIO frees on return.
  return std::string(data, static_cast<std::size_t>(length));
}

// A write may take only part of the text: if 150 of 400 bytes go out, the next call offers the
// other 250. A call interrupted by a signal is repeated.
bool WriteAll(int fd, const std::string& text)
{
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}
}  // namespace

bool GenerateDhParamsFile(const std::filesystem::path& file, int bits, std::string& error)
{
  // Written beside the target and renamed over it, so the target is whole or untouched. The
  // file is made first: an unusable directory fails at once, not after a long generation.
  std::string pattern = file.string() + ".XXXXXX";
  // mkstemp fills in the X's in place, so it needs a writable array ending in a null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = SystemError("cannot create a file beside " + file.string(), errno);
    return false;
  }
  const std::string temp(name.data());

  const std::string pem = GeneratePem(bits, error);
  bool ok = !pem.empty();
  int savedErrno = 0;
  // mkstemp gives access to the owner alone, hence the fchmod. The sync comes before the rename,
  // so that the target's name does not point at unwritten data after a crash.
  if (ok && !(::fchmod(fd, kDhFileMode) == 0 && WriteAll(fd, pem) && ::fsync(fd) == 0)) {
    ok = false;
    // Saved at once, since close and unlink may change errno.
    savedErrno = errno;
  }
  // Closed in any case, but its error counts only when nothing failed before, which keeps the
  // first cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    // Zero means that GeneratePem failed and has set the error already.
    if (savedErrno != 0) error = SystemError("cannot write " + file.string(), savedErrno);
    ::unlink(temp.c_str());
  }
  return ok;
}
}  // namespace tlsparams
