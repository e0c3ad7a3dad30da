/*
 * Turns what a gRPC peer sends into a Status and a Status into readable text. Numeric codes and
 * HTTP statuses map to Code. from_metadata takes grpc-status, the percent-decoded grpc-message and
 * the base64 details out of a Metadata, and keeps every other field as the status's metadata. The
 * helpers in the anonymous namespace are per-character tables that percent_decode, base64_decode
 * and debug use. Nothing here keeps state between calls.
 */
#include "grpc/status.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace zelnar::grpc {
namespace {

constexpr std::string_view kStatusKey = "grpc-status";
constexpr std::string_view kMessageKey = "grpc-message";
constexpr std::string_view kDetailsKey = "grpc-status-details-bin";

// Debug form of a byte string: printable ASCII as is, the rest escaped.
std::string escape(std::string_view bytes) {
  std::string out;
  // Only a first guess at the size: each escaped byte adds more than one character.
  out.reserve(bytes.size() + 2);
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Any other byte, e.g. 0x00 or 0xff, becomes four characters such as \x00; iterating as
          // unsigned char keeps bytes above 0x7f from going negative.
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  return out;
}

// Gives -1 for a non-hex character, which percent_decode treats as a reason to copy the '%' as it
// is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard alphabet only: '-', '_' and an '=' left inside the text give -1, and base64_decode
// refuses the whole value.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view code_name(Code code) {
  switch (code) {
    case Code::Ok: return "Ok";
    case Code::Cancelled: return "Cancelled";
    case Code::Unknown: return "Unknown";
    case Code::InvalidArgument: return "InvalidArgument";
    case Code::DeadlineExceeded: return "DeadlineExceeded";
    case Code::NotFound: return "NotFound";
    case Code::AlreadyExists: return "AlreadyExists";
    case Code::PermissionDenied: return "PermissionDenied";
    case Code::ResourceExhausted: return "ResourceExhausted";
    case Code::FailedPrecondition: return "FailedPrecondition";
    case Code::Aborted: return "Aborted";
    case Code::OutOfRange: return "OutOfRange";
    case Code::Unimplemented: return "Unimplemented";
    case Code::Internal: return "Internal";
    case Code::Unavailable: return "Unavailable";
    case Code::DataLoss: return "DataLoss";
    case Code::Unauthenticated: return "Unauthenticated";
  }
  // Reached only for a value outside the enumerators, e.g. a Code cast from 17.
  return "Unknown";
}

Code code_from_wire(std::string_view value) {
  int number = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The whole value must parse as a decimal number from 0 to 16: "5" and "05" give NotFound, while
  // "", "-1", "17", "5 " and " 5" all give Unknown.
  if (ec != std::errc() || end != value.data() + value.size() || number < 0 || number > 16) return Code::Unknown;
  return static_cast<Code>(number);
}

Code code_from_http_status(int http_status) {
  // Only these statuses have a mapping; any other, including 200 and 500, gives Unknown.
  switch (http_status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

std::optional<std::string_view> Metadata::get(std::string_view key) const {
  // Linear scan with exact, case-sensitive comparison; the first entry under the key wins.
  for (const auto& [k, v] : entries_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

Status Status::from_error(Code code, std::string message, Error cause) {
  Status status(code, std::move(message));
  status.cause_ = std::move(cause);
  return status;
}

std::optional<Status> Status::from_metadata(const Metadata& fields) {
  const auto code_text = fields.get(kStatusKey);
  // Without grpc-status no Status is made, even when grpc-message or details are present.
  if (!code_text) return std::nullopt;
  std::string message;
  if (auto text = fields.get(kMessageKey)) message = percent_decode(*text);
  std::string details;
  bool details_read = false;
  if (auto text = fields.get(kDetailsKey)) {
    // Details that are not base64 are left out; the header stays in the metadata.
    if (auto bytes = base64_decode(*text)) {
      details = std::move(*bytes);
      details_read = true;
    }
  }
  Metadata rest;
  for (const auto& [k, v] : fields.entries()) {
    // Every grpc-status and grpc-message entry is dropped, and details are dropped only once they
    // decoded, so undecodable details stay visible.
    if (k == kStatusKey || k == kMessageKey || (k == kDetailsKey && details_read)) continue;
    rest.add(k, v);
  }
  // A missing grpc-message leaves the message empty.
  return Status(code_from_wire(*code_text), std::move(message), std::move(details), std::move(rest));
}

std::string Status::debug() const {
  std::string out = fmt::format("Status {{ code: {}, message: ", code_name(code_));
  append_quoted(out, message_);
  // Details are bytes, not text: every byte outside printable ASCII escaped.
  if (!details_.empty()) out += fmt::format(", details: b\"{}\"", escape(details_));
  if (!metadata_.empty()) {
    out += ", metadata: {";
    bool first = true;
    for (const auto& [k, v] : metadata_.entries()) {
      if (!first) out += ", ";
      append_quoted(out, k);
      out += ": ";
      append_quoted(out, v);
      first = false;
    }
    out += "}";
  }
  if (cause_) out += fmt::format(", source: {}", cause_->debug());
  out += " }";
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it: "%4" at the end or "%zz" is copied literally. For
    // example, "team %22t%22" becomes team "t".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // After padding is stripped, one leftover character carries only 6 bits, too few for a byte, so
  // such a length is refused.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // For example, "QQ": each 'Q' is 16, so acc becomes 16 and then 1040 with 12 bits, and (1040
    // >> 4) & 0xff gives 65, 'A'. The remaining 4 bits are dropped without being checked.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace zelnar::grpc
