#include "tests/e2e/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace zelnar::e2e {
namespace {

std::string& failure() {
  static std::string text;
  return text;
}

struct Paths {
  fs::path root;        // our scratch directory
  fs::path store_dir;   // bind-mounted over the system's certificate directory
  std::string bundle;   // file name of the default bundle inside it
};

Paths& paths() {
  static Paths p;
  return p;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

bool bind_over(const fs::path& source, const fs::path& target, std::string* why) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = errno_text("bind-mounting " + source.string() + " over " + target.string());
    return false;
  }
  return true;
}

bool loopback_up(std::string* why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = errno_text("socket for SIOCSIFFLAGS");
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) *why = errno_text("bringing loopback up");
  close(fd);
  return ok;
}

// The point of the sandbox: prove that nothing outside loopback can be
// reached before any test runs the binary. 192.0.2.1 is a documentation
// address, so even a broken sandbox sends nothing to a real host.
bool no_route_out(std::string* why) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = errno_text("socket");
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (rc == 0 || err != ENETUNREACH) {
    *why = "the sandbox has a route out: connect to 192.0.2.1:443 gave " +
           std::string(rc == 0 ? "success" : std::strerror(err));
    return false;
  }
  return true;
}

bool stripe_host_is_loopback(std::string* why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo("api.stripe.com", "443", &hints, &res);
  if (rc != 0) {
    *why = std::string("api.stripe.com does not resolve in the sandbox: ") + gai_strerror(rc);
    return false;
  }
  bool ok = true;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      ok = ok && std::string(text) == "127.0.0.1";
    } else {
      ok = false;
    }
  }
  freeaddrinfo(res);
  if (!ok) *why = "api.stripe.com resolves to something other than 127.0.0.1 in the sandbox";
  return ok;
}

// Whether "/" is the root of a mount; nullopt when the kernel cannot say.
std::optional<bool> root_is_a_mount() {
  struct statx st{};
  if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &st) != 0 || !(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return std::nullopt;
  return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool setup(std::string* why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS) failed (the end-to-end tests need root, "
                      "and must call it before any thread starts)");
    return false;
  }
  // Our copies of the machine's mounts may still be shared with it; each
  // one must be private before we mount anything, or our mounts show there.
  // In a chroot made of a plain directory, "/" lies inside a mount whose
  // root is out of reach, so this fails (EINVAL) and we go no further: the
  // kernel refuses a chrooted process the user namespace that would cut
  // propagation, and binding "/" onto itself first would itself reach the
  // machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const int err = errno;
    const std::optional<bool> root_mounted = root_is_a_mount();
    errno = err;
    if (err == EINVAL && root_mounted == false) {
      *why = "the root directory is not a mount point (a chroot of a plain directory?), so the sandbox's mounts "
             "would show in the machine's own mount namespace: bind-mount the chroot's directory onto itself "
             "before entering it (mount --bind DIR DIR; see README.md)";
    } else {
      *why = errno_text("making mounts private");
    }
    return false;
  }
  if (!loopback_up(why)) return false;

  char pattern[] = "/tmp/zelnar-e2e-XXXXXX";
  if (!mkdtemp(pattern)) {
    *why = errno_text("mkdtemp");
    return false;
  }
  Paths& p = paths();
  p.root = pattern;

  fs::path hosts = p.root / "hosts";
  if (!write_file(hosts, "127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\tapi.stripe.com\n")) {
    *why = "writing the hosts file";
    return false;
  }
  if (!bind_over(hosts, "/etc/hosts", why)) return false;

  // OpenSSL's default bundle is usually a link into the system's certificate
  // directory; cover that directory (and the default hashed directory, if it
  // is elsewhere) with ours, so neither the bundle nor a CApath lookup can
  // find a real root.
  std::error_code ec;
  fs::path bundle = fs::canonical(X509_get_default_cert_file(), ec);
  if (ec) {
    *why = std::string("OpenSSL's default cert file ") + X509_get_default_cert_file() + " does not exist";
    return false;
  }
  p.store_dir = p.root / "certs";
  p.bundle = bundle.filename().string();
  fs::create_directory(p.store_dir, ec);
  if (ec || !write_file(p.store_dir / p.bundle, "")) {
    *why = "making the trust store directory";
    return false;
  }
  std::vector<fs::path> targets = {bundle.parent_path()};
  fs::path hashed = fs::canonical(X509_get_default_cert_dir(), ec);
  if (!ec && hashed != targets.front()) targets.push_back(hashed);
  for (const fs::path& target : targets) {
    if (!bind_over(p.store_dir, target, why)) return false;
  }

  return no_route_out(why) && stripe_host_is_loopback(why);
}

}  // namespace

const std::string& sandbox_failure() { return failure(); }

void enter_sandbox() {
  std::string why;
  if (!setup(&why)) failure() = why.empty() ? "the sandbox could not be made" : why;
  // The binary must find its roots where OpenSSL looks by default.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

bool install_trust_store(const std::string& pem, std::string* why) {
  const Paths& p = paths();
  if (p.store_dir.empty()) {
    *why = "no sandbox";
    return false;
  }
  if (!write_file(p.store_dir / p.bundle, pem)) {
    *why = "writing the CA bundle";
    return false;
  }
  // A hashed link as well, for clients that look roots up by subject.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    *why = "the CA bundle holds no certificate";
    return false;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::error_code ec;
  fs::remove(p.store_dir / name, ec);
  fs::create_symlink(p.bundle, p.store_dir / name, ec);
  return true;
}

void leave_sandbox() {
  std::error_code ec;
  if (!paths().root.empty()) fs::remove_all(paths().root, ec);
}

std::string default_cert_file() { return X509_get_default_cert_file(); }

}  // namespace zelnar::e2e
