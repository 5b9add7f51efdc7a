// Downloading a helper program into a file and keeping it only when its
// digest is the one pinned here for this platform.
#include "net/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "event/event.h"
#include "net/http_client.h"

namespace morvelin {

namespace {

// Each row names one release three times over, in its version, its address
// and its digest, which is copied from that same release's published list:
// the "SHA256 Checksums" of the cloudflared release's notes, and the Tor
// Project's signed checksum file of the bundle release
// (sha256sums-signed-build.txt). A digest not confirmed from such a list is
// left empty, and that download is refused. No Linux arm64 expert bundle
// exists in the Tor release pinned here: Debian's tor serves there.
constexpr PinnedRelease kPinned[] = {
    {"cloudflared", "linux/amd64", "2024.2.0",
     "https://github.com/cloudflare/cloudflared/releases/download/2024.2.0/cloudflared-linux-amd64",
     "5500be1a1fc27f1671790b062ef215e5d3cfefc9be2d18aa3d64eed8a4fa7315"},
    {"cloudflared", "linux/386", "2024.2.0",
     "https://github.com/cloudflare/cloudflared/releases/download/2024.2.0/cloudflared-linux-386",
     "5f0f972a4c36b92adfec1bfe23d945b287c9caf9435a614721781ac01645d116"},
    {"cloudflared", "linux/arm64", "2024.2.0",
     "https://github.com/cloudflare/cloudflared/releases/download/2024.2.0/cloudflared-linux-arm64", ""},
    {"cloudflared", "linux/arm", "2024.2.0",
     "https://github.com/cloudflare/cloudflared/releases/download/2024.2.0/cloudflared-linux-arm",
     "8a2324cacb791e7b187da587116908cf908a0ae7025be148698070acd85b8247"},
    {"tor", "linux/amd64", "15.0.24",
     "https://archive.torproject.org/tor-package-archive/torbrowser/15.0.24/"
     "tor-expert-bundle-linux-x86_64-15.0.24.tar.gz",
     "8e012ec6815d7899cb64011582e2dade88e74119c6661068a2a3252de0ccd7f2"},
    {"tor", "linux/386", "15.0.24",
     "https://archive.torproject.org/tor-package-archive/torbrowser/15.0.24/"
     "tor-expert-bundle-linux-i686-15.0.24.tar.gz",
     "7537fea3478d05b8af25d7f8199c031b281f7015c32bb4177bef71f8e5100d9b"},
    {"tor", "windows/amd64", "15.0.24",
     "https://archive.torproject.org/tor-package-archive/torbrowser/15.0.24/"
     "tor-expert-bundle-windows-x86_64-15.0.24.tar.gz", ""},
    {"tor", "windows/386", "15.0.24",
     "https://archive.torproject.org/tor-package-archive/torbrowser/15.0.24/"
     "tor-expert-bundle-windows-i686-15.0.24.tar.gz", ""},
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string buildPlatform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__arm__)
  return "linux/arm";
#else
  return "linux/unknown";
#endif
}

const PinnedRelease* pinnedRelease(std::string_view program, std::string_view platform) {
  for (const PinnedRelease& r : kPinned) {
    if (program == r.program && platform == r.platform) return &r;
  }
  return nullptr;
}

std::span<const PinnedRelease> pinnedReleases() { return kPinned; }

Expected<std::string> downloadVerified(const StopSignal& stop, const DownloadSpec& spec) {
  if (spec.sha256.size() != 64) return Error{spec.mismatch};
  HttpOptions options;
  options.total_timeout = spec.limit;
  const HttpClient client(options);

  // The file is made once the answer is known to be 200, so a refused
  // download leaves nothing behind.
  int fd = -1;
  std::string path;
  std::string fileError;
  uint64_t received = 0;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Error{"can't compute a digest"};
  }
  HttpRequest request;
  request.url = spec.url;
  request.stop = &stop;
  request.max_body = 4096;
  request.sink = [&](std::string_view piece) {
    if (fd < 0) {
      createFolders(spec.dir);
      std::string name = spec.dir + "/" + spec.prefix + "XXXXXX" + spec.suffix;
      std::vector<char> buffer(name.begin(), name.end());
      buffer.push_back('\0');
      fd = ::mkostemps(buffer.data(), static_cast<int>(spec.suffix.size()), O_CLOEXEC);
      if (fd < 0) {
        fileError = std::string("can't create a file in ") + spec.dir + ": " + std::strerror(errno);
        return false;
      }
      path = buffer.data();
    }
    received += piece.size();
    if (received > spec.max_bytes) {
      fileError = "the download was larger than " + std::to_string(spec.max_bytes >> 20) + " MiB";
      return false;
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    if (!writeAll(fd, piece)) {
      fileError = std::string("can't write ") + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  auto fail = [&](std::string message) -> Expected<std::string> {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    return Error{std::move(message)};
  };

  Expected<HttpResponse> response = client.Do(request);
  if (!fileError.empty()) return fail(fileError);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail("download failed: " + response->status_line);
  if (fd < 0) return fail(spec.mismatch);  // an empty body is no program
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  fd = -1;
  if (err != 0) return fail(std::string("can't write ") + path + ": " + std::strerror(err));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &length);
  if (toHex(sum, length) != spec.sha256) return fail(spec.mismatch);
  return path;
}

}  // namespace morvelin
