#include "grpc/unary_call.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zelnar::grpc::detail {
namespace {

Status internal(std::string message) { return Status(Code::Internal, std::move(message)); }

// The code for a stream the peer reset, as the gRPC protocol maps HTTP/2 errors.
Code code_from_h2_error(uint32_t error) {
  switch (error) {
    case NGHTTP2_NO_ERROR:
    case NGHTTP2_PROTOCOL_ERROR:
    case NGHTTP2_INTERNAL_ERROR:
    case NGHTTP2_FLOW_CONTROL_ERROR:
    case NGHTTP2_SETTINGS_TIMEOUT:
    case NGHTTP2_FRAME_SIZE_ERROR:
    case NGHTTP2_COMPRESSION_ERROR:
    case NGHTTP2_CONNECT_ERROR:
      return Code::Internal;
    case NGHTTP2_REFUSED_STREAM:
      return Code::Unavailable;
    case NGHTTP2_CANCEL:
      return Code::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::PermissionDenied;
    default:
      return Code::Unknown;
  }
}

}  // namespace

Status not_ready_status(const Error& cause) {
  return Status::from_error(Code::Unknown, "Service was not ready: " + cause.message(), cause);
}

UnaryCall::UnaryCall(std::string_view message, const MessageHandler& on_message)
    : request_(message), on_message_(&on_message) {
  const auto length = static_cast<uint32_t>(message.size());
  request_prefix_ = {0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

UnaryCall::Result UnaryCall::run(Connection& connection, std::string_view path) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":path", path),
      nv(":authority", connection.authority()),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
      nv("user-agent", kUserAgent),
  };
  auto stream_id = connection.submit(headers, *this);
  if (!stream_id) return std::unexpected(not_ready_status(stream_id.error()));
  connection.drive(*this);
  if (!result_) fail(connection.lost());  // the connection ended under the call
  connection.end_stream(*stream_id);
  return std::move(*result_);
}

std::size_t UnaryCall::read_body(uint8_t* buf, std::size_t length, bool& last) {
  std::size_t written = 0;
  if (sent_ < kPrefixLength) {
    written = std::min(length, kPrefixLength - sent_);
    std::memcpy(buf, request_prefix_.data() + sent_, written);
    sent_ += written;
  }
  if (sent_ >= kPrefixLength) {
    const std::size_t at = sent_ - kPrefixLength;
    const std::size_t n = std::min(length - written, request_.size() - at);
    if (n > 0) std::memcpy(buf + written, request_.data() + at, n);
    sent_ += n;
    written += n;
    last = at + n == request_.size();
  }
  return written;
}

void UnaryCall::on_block_begin() {
  block_size_ = 0;
  block_status_ = 0;
}

bool UnaryCall::on_field(std::string_view name, std::string_view value) {
  if (result_) return true;
  // Each block is held to the bound as its fields arrive, so that a block of
  // many small references to one large indexed field costs no more than the
  // bound before it fails.
  block_size_ += name.size() + value.size() + 32;
  if (block_size_ > kMaxHeaderList) {
    fail(Status(Code::ResourceExhausted, fmt::format("received {} metadata size exceeds limit of {} bytes",
                                                     final_headers_ ? "trailing" : "initial", kMaxHeaderList)));
    return false;
  }
  if (final_headers_) {
    if (!name.starts_with(':')) trailers_.add(std::string(name), std::string(value));
  } else if (name == ":status") {
    std::from_chars(value.data(), value.data() + value.size(), block_status_);
  } else if (block_status_ / 100 != 1 && !name.starts_with(':')) {
    // The pseudo-headers come first, so an informational block's fields are
    // known as such when they arrive.
    headers_.add(std::string(name), std::string(value));
  }
  return true;
}

void UnaryCall::on_block(bool end_stream) {
  if (result_) return;
  // nghttp2 files the block after an informational one as plain headers,
  // like trailers: which block this is follows from the ones before it.
  if (!final_headers_) {
    if (block_status_ / 100 == 1) return;  // informational: read past
    final_headers_ = true;
    http_status_ = block_status_;
    // A status in the headers makes the answer trailers-only, and an HTTP
    // status other than 200 ends it as well.
    if (Status::from_metadata(headers_) || http_status_ != 200) return conclude(headers_);
  }
  if (end_stream) on_data_end();
}

// The peer ended its answer (END_STREAM): the call ends with it, whether or
// not our request has gone out whole.
void UnaryCall::on_data_end() {
  if (result_) return;
  if (in_message_ || prefix_have_ > 0) return fail(internal("protocol error: the response ended inside a message"));
  conclude(trailers_);
}

void UnaryCall::conclude(const Metadata& fields) {
  std::optional<Status> status = Status::from_metadata(fields);
  if (!status) {
    return fail(Status(code_from_http_status(http_status_),
                       fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status_),
                       std::string(), fields));
  }
  if (status->code() != Code::Ok) return fail(std::move(*status));
  if (messages_ == 0) return fail(internal("Missing response message."));
  Metadata metadata = std::move(headers_);
  metadata.merge(trailers_);
  result_.emplace(std::move(metadata));
}

void UnaryCall::on_data(const uint8_t* data, std::size_t length) {
  while (length > 0 && !result_) {
    if (!in_message_) {
      const std::size_t n = std::min(length, kPrefixLength - prefix_have_);
      std::memcpy(prefix_.data() + prefix_have_, data, n);
      prefix_have_ += n;
      data += n;
      length -= n;
      if (prefix_have_ < kPrefixLength) return;
      // The prefix alone decides whether the message is taken, before any of
      // its bytes are kept.
      const unsigned flag = prefix_[0];
      if (flag == 1) {
        return fail(internal("protocol error: received message with compressed-flag but no grpc-encoding was specified"));
      }
      if (flag != 0) {
        return fail(internal(fmt::format(
            "protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1) while "
            "receiving response with status: {}",
            flag, http_status_)));
      }
      const std::size_t message_length = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
                                         (std::size_t{prefix_[3]} << 8) | std::size_t{prefix_[4]};
      if (message_length > kMaxResponseMessage) {
        return fail(Status(Code::OutOfRange,
                           fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                       message_length, kMaxResponseMessage)));
      }
      in_message_ = true;
      message_length_ = message_length;
      message_have_ = 0;
      prefix_have_ = 0;
      if (message_length == 0) on_message({});
      continue;
    }
    const std::size_t n = std::min(length, message_length_ - message_have_);
    const std::string_view chunk(reinterpret_cast<const char*>(data), n);
    message_have_ += n;
    data += n;
    length -= n;
    // Only the first message is the answer; later ones are read past.
    if (messages_ > 0) {
      if (message_have_ == message_length_) on_message({});
    } else if (message_.empty() && n == message_length_) {
      on_message(chunk);  // whole in this chunk: read in place
    } else {
      if (message_.empty()) message_.reserve(message_length_);
      message_.append(chunk);
      if (message_have_ == message_length_) on_message(message_);
    }
  }
}

void UnaryCall::on_message(std::string_view message) {
  in_message_ = false;
  if (messages_++ == 0) {
    std::optional<Status> refused = (*on_message_)(message);
    message_ = std::string();
    if (refused) fail(std::move(*refused));
  }
}

void UnaryCall::on_closed(uint32_t error_code) {
  if (result_) return;
  // Reset before the answer ended, by the peer or by our session for a
  // protocol violation; a stream that a GOAWAY left out is closed as refused.
  refused_ = error_code == NGHTTP2_REFUSED_STREAM && !final_headers_ && block_status_ == 0;
  fail(Status(code_from_h2_error(error_code), fmt::format("h2 stream reset: {}", nghttp2_http2_strerror(error_code))));
}

void UnaryCall::fail(Status status) {
  if (result_) return;
  result_.emplace(std::unexpected(std::move(status)));
  message_ = std::string();
}

}  // namespace zelnar::grpc::detail
