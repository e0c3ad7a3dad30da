#pragma once
// One unary gRPC call on a connection: the request framed as one
// length-prefixed message, the answer's header blocks and messages read as
// the protocol has them, and the status that ends the call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/channel.hpp"
#include "grpc/connection.hpp"
#include "grpc/status.hpp"

namespace zelnar::grpc::detail {

// A call that cannot be sent: "Service was not ready: " and the cause.
Status not_ready_status(const Error& cause);

class UnaryCall final : public StreamOwner {
 public:
  using Result = std::expected<Metadata, Status>;

  UnaryCall(std::string_view message, const MessageHandler& on_message);

  // Sends the request on `path` and reads the answer, on a connection that
  // the calling thread holds.
  Result run(Connection& connection, std::string_view path);
  // The peer provably did not process the request: it reset the stream
  // with REFUSED_STREAM, or its GOAWAY left the stream out, before answering.
  bool refused() const { return refused_; }

  bool over() const override { return result_.has_value(); }
  std::size_t read_body(uint8_t* buf, std::size_t length, bool& last) override;
  void on_block_begin() override;
  bool on_field(std::string_view name, std::string_view value) override;
  void on_block(bool end_stream) override;
  void on_data(const uint8_t* data, std::size_t length) override;
  void on_data_end() override;
  void on_closed(uint32_t error_code) override;

 private:
  static constexpr std::size_t kPrefixLength = 5;

  // The end of the call, from the block that carries its status: the
  // trailers, or the headers of a trailers-only answer.
  void conclude(const Metadata& fields);
  void on_message(std::string_view message);
  void fail(Status status);

  // The request goes out as DATA read in place: the prefix, then the message.
  std::array<uint8_t, kPrefixLength> request_prefix_{};
  std::string_view request_;
  std::size_t sent_ = 0;  // of the prefix and the message together
  const MessageHandler* on_message_;
  std::optional<Result> result_;  // set once: the call is over
  bool refused_ = false;

  int http_status_ = 0;
  Metadata headers_;
  Metadata trailers_;
  bool final_headers_ = false;  // the non-informational response headers came
  // The header block being received: its size as HTTP/2 counts it, and the
  // :status it carries (an informational block is read past).
  std::size_t block_size_ = 0;
  int block_status_ = 0;

  // Reading length-prefixed messages out of DATA.
  std::array<uint8_t, kPrefixLength> prefix_{};
  std::size_t prefix_have_ = 0;
  bool in_message_ = false;
  std::size_t message_length_ = 0;
  std::size_t message_have_ = 0;
  std::string message_;  // the first message, gathered when it spans DATA chunks
  std::size_t messages_ = 0;
};

}  // namespace zelnar::grpc::detail
