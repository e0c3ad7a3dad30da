#pragma once
// The world the end-to-end tests run the binary in: a network namespace of
// our own with nothing but loopback (so no request can leave the machine,
// let alone reach the real Stripe), and a mount namespace in which
// /etc/hosts sends api.stripe.com to 127.0.0.1 and the OS trust store holds
// only the fake Stripe's test CA.
#include <string>

namespace zelnar::e2e {

// Why the sandbox could not be made; empty when it stands.
const std::string& sandbox_failure();

// Enters fresh network and mount namespaces, makes mounts private (which
// needs "/" to be a mount point, as it is everywhere but in a chroot of a
// plain directory), brings loopback up and puts our hosts file and an
// (empty, for now) trust store in place. Must run before any thread
// starts: unshare(CLONE_NEWNS) refuses a process that shares its
// file-system attributes with other threads.
// Records the failure (see sandbox_failure()) instead of stopping.
void enter_sandbox();

// Replaces the contents of the OS trust store inside the sandbox with
// `pem` (the fake Stripe's test CA). The store is a directory of ours
// bind-mounted over the system's certificate directory, so any file
// written there shows through at once.
bool install_trust_store(const std::string& pem, std::string* why);

// Removes the scratch files; the mounts go with the namespaces.
void leave_sandbox();

// The path OpenSSL reads its default roots from, as seen by the binary.
std::string default_cert_file();

}  // namespace zelnar::e2e
