// The reference Store as a program, for tests that run the real binary:
//   reference_store_server [--listen ADDR] [--teams FILE] [--devices FILE]
//       [--service-instances FILE] [--fail METHOD:CODE[:NTH]:MESSAGE]
//       [--record FILE]
// FILEs hold a FindTeamsResponse, FindDevicesResponse or
// FindServiceInstancesResponse in protobuf text format. Prints the port on the
// first line of standard output, serves until SIGTERM or SIGINT, then writes
// each request it got to the --record file: "PATH<TAB>AUTHORITY<TAB>HEX BODY".
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <google/protobuf/text_format.h>

#include "tests/peers/reference_store/reference_store.hpp"

namespace {

using zelnar::testing::refpb::FindDevicesResponse;
using zelnar::testing::refpb::FindServiceInstancesResponse;
using zelnar::testing::refpb::FindTeamsResponse;

// Reads a whole text-format protobuf file into `message`; an unreadable file or a parse error
// prints the reason on standard error and returns false, which main turns into exit status 2.
template <class M>
bool read_text(const std::string& path, M& message) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "reference_store_server: cannot read " << path << "\n";
    return false;
  }
  if (!google::protobuf::TextFormat::ParseFromString(text.str(), &message)) {
    std::cerr << "reference_store_server: " << path << " is not a " << M::descriptor()->name() << "\n";
    return false;
  }
  return true;
}

// Two lowercase digits per byte, high nibble first: the byte 0xa3 becomes "a3", and an empty body
// records as an empty field.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string record;
  zelnar::testing::ReferenceStore store;
  // Every option takes exactly one value, so arguments are consumed in pairs and a last option
  // with no value is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "reference_store_server: " << arg << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--record") {
      record = value;
    } else if (arg == "--teams") {
      FindTeamsResponse r;
      if (!read_text(value, r)) return 2;
      // A later --teams replaces the earlier list rather than adding to it.
      store.set_teams({r.teams().begin(), r.teams().end()});
    } else if (arg == "--devices") {
      FindDevicesResponse r;
      if (!read_text(value, r)) return 2;
      store.set_devices({r.devices().begin(), r.devices().end()});
    } else if (arg == "--service-instances") {
      FindServiceInstancesResponse r;
      if (!read_text(value, r)) return 2;
      store.set_service_instances({r.service_instances().begin(), r.service_instances().end()});
    } else if (arg == "--fail") {
      // METHOD:CODE[:NTH]:MESSAGE
      std::vector<std::string> parts;
      std::string rest = value;
      // Splits at up to three colons and keeps the rest whole: "FindTeams:14:2:down" gives four
      // parts with nth 2, "FindTeams:5:gone" gives three with nth 0, meaning every call.
      for (int k = 0; k < 3 && rest.find(':') != std::string::npos; ++k) {
        parts.push_back(rest.substr(0, rest.find(':')));
        rest = rest.substr(rest.find(':') + 1);
      }
      parts.push_back(rest);
      if (parts.size() < 3) {
        std::cerr << "reference_store_server: --fail METHOD:CODE[:NTH]:MESSAGE\n";
        return 2;
      }
      zelnar::testing::Failure f;
      // CODE is the numeric gRPC status code, for example 14 for UNAVAILABLE.
      f.code = static_cast<grpc::StatusCode>(std::stoi(parts[1]));
      if (parts.size() == 4) {
        f.nth = std::stoi(parts[2]);
        f.message = parts[3];
      } else {
        f.message = parts[2];
      }
      store.fail(parts[0], f);
    } else {
      std::cerr << "reference_store_server: unknown option " << arg << "\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads created after this inherit the mask, so the two signals stay pending until sigwait
  // below takes them instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before gRPC starts its threads

  store.start(listen);
  // endl flushes, so a parent reading the pipe learns the port as soon as the server listens.
  std::cout << store.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  // Stopped before writing the record so no call can still be adding to the list.
  store.stop();
  if (!record.empty()) {
    std::ofstream out(record);
    // One line per call in arrival order; metadata and peer are not written.
    for (const auto& r : store.requests()) out << r.method << '\t' << r.authority << '\t' << hex(r.body) << '\n';
  }
  return 0;
}
