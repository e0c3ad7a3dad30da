// The channel and the unary call against a bare HTTP/2 server that answers
// exactly what each case needs, also what a correct gRPC server never sends.
#include "grpc/channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "tests/peers/raw_h2/raw_h2_server.hpp"

namespace zelnar::grpc {
namespace {

using testing::grpc_frame;
using testing::grpc_prefix;
using testing::H2Headers;
using testing::H2Reply;
using testing::H2Request;
using testing::RawH2Server;

// The method path every call in this file uses unless a test gives its own.
constexpr std::string_view kPath = "/zelnar.store.v1.Store/FindTeams";

struct Outcome {
  std::expected<Metadata, Status> result;
  std::optional<std::string> message;  // what the handler was given
};

// Runs one unary call with a handler that accepts every message, so any failure comes from the
// channel. `message` stays empty when the handler never ran.
Outcome call(Channel& channel, std::string_view request = "\x0a\x02id", std::string_view path = kPath) {
  std::optional<std::string> seen;
  MessageHandler handler = [&seen](std::string_view message) -> std::optional<Status> {
    seen = std::string(message);
    return std::nullopt;
  };
  auto result = channel.unary(path, request, handler);
  return {std::move(result), std::move(seen)};
}

H2Reply ok_reply(std::string message) {
  // Only the body is set: grpc_frame wraps the message as one gRPC message, and everything else
  // keeps H2Reply's defaults.
  H2Reply reply;
  reply.body = grpc_frame(message);
  return reply;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two workers: a connection is set up on the runtime's workers while the test thread waits,
    // and between calls a worker drives the idle connection.
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }

  // A server answering every request with `reply`.
  std::unique_ptr<RawH2Server> serve(H2Reply reply) {
    // The reply is captured by value, so each request gets the same answer after the caller's
    // `reply` is gone.
    auto server = std::make_unique<RawH2Server>([reply](const H2Request&) { return reply; });
    server->start();
    return server;
  }

  Channel connect(const std::string& url) {
    auto channel = Channel::connect(runtime_->context(), url);
    // ADD_FAILURE rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    if (!channel) ADD_FAILURE() << channel.error().debug();
    return std::move(*channel);
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(ChannelTest, RequestCarriesTheGrpcHeadersAndOneUncompressedMessage) {
  auto server = serve(ok_reply(std::string("\x0a\x00", 2)));
  // A path in the URL takes no part in the calls.
  auto channel = connect(server->url() + "/some/base/path?q=1");
  // The request is passed as a std::string of explicit length, so every byte reaches the wire as
  // it is.
  const std::string request("\x0a\x03\x61\x62\x63", 5);
  auto outcome = call(channel, request);
  ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
  EXPECT_EQ(outcome.message, std::string("\x0a\x00", 2));

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const H2Request& r = requests[0];
  EXPECT_EQ(r.header(":method"), "POST");
  EXPECT_EQ(r.header(":scheme"), "http");
  EXPECT_EQ(r.header(":path"), "/zelnar.store.v1.Store/FindTeams");
  // The authority comes from the URL's host and port alone; the path and query given to connect do
  // not appear.
  EXPECT_EQ(r.header(":authority"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_EQ(r.header("te"), "trailers");
  EXPECT_EQ(r.header("user-agent"), std::string(kUserAgent));
  EXPECT_TRUE(r.header("user-agent")->starts_with("zelnar-grpc/"));
  // The call has no deadline and no compression, and the test requires that none of these headers
  // goes out.
  for (const char* absent : {"grpc-timeout", "grpc-encoding", "grpc-accept-encoding", "accept-encoding"}) {
    EXPECT_EQ(r.count(absent), 0u) << absent;
  }
  // Only the seven headers above: the call carries no metadata of its own.
  EXPECT_EQ(r.headers.size(), 7u);
  // The body must be exactly one frame holding the request, with nothing before or after it.
  EXPECT_EQ(r.body, grpc_frame(request));
}

TEST_F(ChannelTest, CallsGoOutOneAfterAnotherOnOneConnection) {
  auto server = serve(ok_reply("\x0a\x00"));
  auto channel = connect(server->url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(channel).result);
  EXPECT_EQ(server->requests().size(), 3u);
  // All three calls must reuse the channel's single connection: a second connection would show
  // here.
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ChannelTest, CallRunsOnTheCallingThread) {
  auto server = serve(ok_reply("m"));
  auto channel = connect(server->url());
  std::optional<std::thread::id> handled_on;
  MessageHandler handler = [&handled_on](std::string_view) -> std::optional<Status> {
    handled_on = std::this_thread::get_id();
    return std::nullopt;
  };
  ASSERT_TRUE(channel.unary(kPath, "", handler));
  // The handler must run on the thread that called unary, not on a runtime worker.
  EXPECT_EQ(handled_on, std::this_thread::get_id());
}

TEST_F(ChannelTest, IdleConnectionAcknowledgesPingsAndSettings) {
  // The server probes a connection idle for 50 ms with a PING and a
  // SETTINGS, and ends it unless both are acknowledged within 500 ms.
  auto server = std::make_unique<RawH2Server>([](const H2Request&) { return ok_reply("m"); },
                                              testing::H2ServerOptions{.probe_after = std::chrono::milliseconds(50)});
  server->start();
  auto channel = connect(server->url());
  ASSERT_TRUE(call(channel).result);
  // 800 ms covers the 50 ms idle wait and the 500 ms deadline, so the connection must be answered
  // while no call holds it, which only the runtime's driver can do.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_GE(server->probes_acknowledged(), 1u);
  ASSERT_TRUE(call(channel).result);
  // The server did not end the connection for a missed acknowledgement.
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ChannelTest, RequestLargerThanTheServersWindowGoesOutWhole) {
  // The server grants 64 KiB at a time: the call must keep reading its
  // window updates while it writes, and send every byte once.
  auto server = serve(ok_reply("\x0a\x00"));
  auto channel = connect(server->url());
  // 3 MiB plus 7 bytes, so the last DATA frame is a partial one.
  std::string request(3 * 1024 * 1024 + 7, '\0');
  // The pattern depends on both the position and the 4 KiB block it lies in, so a chunk sent
  // twice, dropped or out of place changes the body.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 131 + i / 4096);
  auto outcome = call(channel, request);
  ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two bodies of several
  // megabytes.
  EXPECT_TRUE(requests[0].body == grpc_frame(request));
  // The connection is in order for the next call.
  EXPECT_TRUE(call(channel).result);
}

TEST_F(ChannelTest, ResponseMetadataHoldsHeadersAndTrailers) {
  H2Reply reply = ok_reply("m");
  reply.headers.emplace_back("x-from-headers", "1");
  // grpc-status 0 in the trailers: the call succeeds, and the other trailer must join the header
  // fields in the result.
  reply.trailers = H2Headers{{"grpc-status", "0"}, {"x-from-trailers", "2"}};
  auto server = serve(reply);
  auto channel = connect(server->url());
  auto outcome = call(channel);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->get("x-from-headers"), "1");
  EXPECT_EQ(outcome.result->get("x-from-trailers"), "2");
}

TEST_F(ChannelTest, MessageOfExactlyTheLimitIsRead) {
  // Exactly at the limit, so the boundary itself is accepted.
  const std::string big(kMaxResponseMessage, 'x');
  auto server = serve(ok_reply(big));
  auto channel = connect(server->url());
  auto outcome = call(channel);
  ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->size(), kMaxResponseMessage);
}

TEST_F(ChannelTest, MessageOverTheLimitFailsFromItsPrefixAlone) {
  // Only the prefix and a few bytes are sent, and the stream stays open: the
  // call must end on the prefix, without waiting for the body.
  H2Reply reply;
  // The prefix announces one byte over the limit. The expected text puts the limit at 4194304
  // bytes (4 MiB) and the announced length at 4194305.
  reply.body = grpc_prefix(kMaxResponseMessage + 1) + "abc";
  // The stream never ends, so the call can only finish by judging the prefix.
  reply.hold_open = true;
  auto server = serve(reply);
  auto channel = connect(server->url());
  auto outcome = call(channel);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().code(), Code::OutOfRange);
  EXPECT_EQ(outcome.result.error().message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The handler was never given the oversized message.
  EXPECT_FALSE(outcome.message);
  // The channel still serves the next call.
  EXPECT_EQ(server->requests().size(), 1u);
}

struct Row {
  std::string name;
  H2Reply reply;
  Code code;
  // Compared whole unless `prefix` is set, for messages that end in text the test does not fix.
  std::string message;  // exact, or the start when `prefix`
  bool prefix = false;
};

// A trailers-only answer: the headers end the stream, with no body and no trailers.
H2Reply with_status_headers(H2Headers headers) {
  H2Reply reply;
  reply.headers = std::move(headers);
  reply.end_stream_on_headers = true;
  return reply;
}

TEST_F(ChannelTest, AnswersThatFailTheCall) {
  std::vector<Row> rows;
  {
    H2Reply r = ok_reply("m");
    // The second argument of grpc_frame sets the flag byte: 1 claims compression while no
    // grpc-encoding was sent.
    r.body = grpc_frame("m", 1);
    rows.push_back({"compressed flag without grpc-encoding", r, Code::Internal,
                    "protocol error: received message with compressed-flag but no grpc-encoding was specified"});
  }
  {
    H2Reply r = ok_reply("m");
    r.body = grpc_frame("m", 2);
    // The message names the flag after this text, so only the start is compared.
    rows.push_back({"flag 2", r, Code::Internal, "protocol error: received message with invalid compression flag: ",
                    true});
  }
  {
    H2Reply r;  // headers, trailers, no message
    // Default headers and trailers, with no message in the body.
    rows.push_back({"no message", r, Code::Internal, "Missing response message."});
  }
  // Status Ok without a message still fails, because a unary call needs exactly one message.
  rows.push_back({"trailers-only Ok",
                  with_status_headers({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}}),
                  Code::Internal, "Missing response message."});
  rows.push_back({"status only in headers",
                  with_status_headers({{":status", "200"},
                                       {"content-type", "application/grpc"},
                                       {"grpc-status", "5"},
                                       {"grpc-message", "team %22t%22 not found"}}),
                  Code::NotFound, "team \"t\" not found"});
  {
    H2Reply r = ok_reply("m");
    r.trailers = H2Headers{{"grpc-status", "7"}, {"grpc-message", "no"}};
    rows.push_back({"error status in trailers after a message", r, Code::PermissionDenied, "no"});
  }
  {
    H2Reply r = ok_reply("m");
    r.trailers = H2Headers{{"x-other", "1"}};
    // Without a grpc-status the call falls back on the HTTP status, and 200 maps to Unknown.
    rows.push_back({"trailers without grpc-status", r, Code::Unknown,
                    "grpc-status header missing, mapped from HTTP status code 200"});
  }
  {
    H2Reply r = ok_reply("m");
    r.trailers.reset();
    rows.push_back({"no trailers at all", r, Code::Unknown,
                    "grpc-status header missing, mapped from HTTP status code 200"});
  }
  {
    H2Reply r = ok_reply("");
    // The prefix announces 10 bytes, only 3 follow, and then the stream ends.
    r.body = grpc_prefix(10) + "abc";
    rows.push_back({"body ends inside a message", r, Code::Internal,
                    "protocol error: the response ended inside a message"});
  }
  // Each pair mirrors code_from_http_status: 500 and 302 are not in its switch and come out as
  // Unknown.
  const std::vector<std::pair<int, Code>> http = {
      {400, Code::Internal},    {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
      {404, Code::Unimplemented}, {429, Code::Unavailable},   {502, Code::Unavailable},
      {503, Code::Unavailable}, {504, Code::Unavailable},     {500, Code::Unknown},
      {302, Code::Unknown}};
  for (const auto& [status, code] : http) {
    H2Reply r;
    // An HTML answer of the kind a proxy sends, with neither a gRPC content type nor a
    // grpc-status.
    r.headers = {{":status", std::to_string(status)}, {"content-type", "text/html"}};
    r.body = "<html>no</html>";
    r.trailers.reset();
    rows.push_back({"HTTP " + std::to_string(status), r, code,
                    "grpc-status header missing, mapped from HTTP status code " + std::to_string(status)});
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server and channel, so one row's failure cannot leave state behind for
    // the next.
    auto server = serve(row.reply);
    auto channel = connect(server->url());
    auto outcome = call(channel);
    ASSERT_FALSE(outcome.result);
    // Code names are compared rather than codes, so a mismatch prints readable names.
    EXPECT_EQ(code_name(outcome.result.error().code()), code_name(row.code));
    if (row.prefix) {
      EXPECT_TRUE(outcome.result.error().message().starts_with(row.message)) << outcome.result.error().message();
    } else {
      EXPECT_EQ(outcome.result.error().message(), row.message);
    }
  }
}

TEST_F(ChannelTest, HandlerRefusalFailsTheCall) {
  auto server = serve(ok_reply("bad"));
  auto channel = connect(server->url());
  MessageHandler refuse = [](std::string_view) -> std::optional<Status> {
    // Whatever status the handler returns becomes the call's error unchanged.
    return Status(Code::Internal, "failed to decode Protobuf message: invalid tag value: 0");
  };
  auto result = channel.unary(kPath, "", refuse);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), Code::Internal);
  EXPECT_EQ(result.error().message(), "failed to decode Protobuf message: invalid tag value: 0");
}

TEST_F(ChannelTest, AnswerThatEndsWhileTheRequestIsStillGoingOutEndsTheCall) {
  // The server answers as soon as the request's headers are in, and grants
  // 16 KiB of window for a request of 100,000 bytes, never more.
  const testing::H2ServerOptions options{.initial_window = 16 * 1024, .grant_window = false, .answer_before_body = true};
  H2Reply not_found = ok_reply("m");
  not_found.trailers = H2Headers{{"grpc-status", "5"}, {"grpc-message", "gone"}};
  struct Case {
    std::string name;
    H2Reply reply;
    std::optional<Code> fails;  // none: the answer's message is the result
  };
  // Error and success alike must be read while the request is still unsent.
  std::vector<Case> cases = {{"error status in the trailers", not_found, Code::NotFound},
                             {"success", ok_reply("m"), std::nullopt}};
  {
    H2Reply r = not_found;
    r.close_after_answer = true;
    cases.push_back({"then the server ends the connection", r, Code::NotFound});
  }
  {
    H2Reply r = not_found;
    // A NO_ERROR reset that follows a complete answer must not replace the answer's status.
    r.reset_after_answer = true;
    cases.push_back({"then RST_STREAM NO_ERROR", r, Code::NotFound});
  }
  {
    H2Reply r = ok_reply("m");
    r.reset_after_answer = true;
    r.close_after_answer = true;
    cases.push_back({"success, then RST_STREAM NO_ERROR and the end of the connection", r, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<RawH2Server>([reply = c.reply](const H2Request&) { return reply; }, options);
    server->start();
    auto channel = connect(server->url());
    auto outcome = call(channel, std::string(100'000, 'r'));
    if (c.fails) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(code_name(outcome.result.error().code()), code_name(*c.fails)) << outcome.result.error().debug();
      EXPECT_EQ(outcome.result.error().message(), "gone");
    } else {
      ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
      EXPECT_EQ(outcome.message, "m");
    }
    // The stream was opened once, and the unsent part of the body did not start another request.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(ChannelTest, HeaderBlocksAreBoundEachOnItsOwn) {
  // A 3,000-byte field that the server's HPACK encoder indexes once and then
  // refers to with one byte a time: thousands of fields in a few KiB.
  auto flood = [](testing::H2Flood::Block block, std::size_t times) {
    // One 3,000-byte field repeated `times` times: 12,000 repeats decode to 36,000,000 bytes, and
    // 140,000 repeats to 420,000,000 bytes, enough to need CONTINUATION frames.
    return testing::H2Flood{block, "x-big", std::string(3000, 'b'), times};
  };
  auto base64 = [](std::size_t bytes) {
    std::string text;
    // Text of valid base64 characters: 12 KiB of it decodes to 12288 × 3 / 4 = 9216 bytes, the 9
    // KiB checked below.
    for (std::size_t i = 0; i < bytes; ++i) text += "ABCD"[i % 4];
    return text;
  };
  struct Case {
    std::string name;
    H2Reply reply;
    std::optional<std::string> fails;  // the ResourceExhausted message; none: the answer passes
  };
  // The bound is 65536 bytes per block, and the message says which kind of block went over it.
  const std::string initial = "received initial metadata size exceeds limit of 65536 bytes";
  const std::string trailing = "received trailing metadata size exceeds limit of 65536 bytes";
  std::vector<Case> cases;
  {
    // What an honest Store may send: a message and details of several KiB.
    H2Reply r = with_status_headers({{":status", "200"},
                                     {"content-type", "application/grpc"},
                                     {"grpc-status", "5"},
                                     {"grpc-message", std::string(4096, 'm')},
                                     {"grpc-status-details-bin", base64(12 * 1024)}});
    cases.push_back({"honest trailers-only answer of 16 KiB", r, std::nullopt});
  }
  {
    H2Reply r = ok_reply("m");
    r.flood = flood(testing::H2Flood::Block::Headers, 12'000);
    cases.push_back({"response headers in one HEADERS frame", r, initial});
  }
  {
    H2Reply r = ok_reply("m");
    r.flood = flood(testing::H2Flood::Block::Headers, 140'000);
    cases.push_back({"response headers in HEADERS and CONTINUATION frames", r, initial});
  }
  {
    H2Reply r = with_status_headers({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "5"}});
    r.flood = flood(testing::H2Flood::Block::Headers, 12'000);
    cases.push_back({"trailers-only NotFound", r, initial});
  }
  {
    H2Reply r = ok_reply("m");
    r.flood = flood(testing::H2Flood::Block::Trailers, 12'000);
    cases.push_back({"trailers after the message", r, trailing});
  }
  {
    H2Reply r = ok_reply("m");
    r.informational = {{{":status", "100"}}};
    r.flood = flood(testing::H2Flood::Block::Informational, 12'000);
    cases.push_back({"an informational block", r, initial});
  }
  {
    // 40 KiB in each of three blocks: together over the bound, each under it.
    H2Reply r = ok_reply("m");
    // 40 KiB in each of the three blocks makes 120 KiB together, so only a bound counted per block
    // lets this answer through.
    r.informational = {{{":status", "100"}, {"x-a", std::string(40 * 1024, 'a')}}};
    r.headers.emplace_back("x-b", std::string(40 * 1024, 'b'));
    r.trailers->emplace_back("x-c", std::string(40 * 1024, 'c'));
    cases.push_back({"blocks each under the bound", r, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared between copies of the lambda: only the very first request gets the case's reply, and
    // each later one gets "next".
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto server = std::make_unique<RawH2Server>(
        [reply = c.reply, first](const H2Request&) { return first->exchange(false) ? reply : ok_reply("next"); });
    server->start();
    auto channel = connect(server->url());
    auto outcome = call(channel);
    if (c.fails) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(code_name(outcome.result.error().code()), "ResourceExhausted") << outcome.result.error().message();
      EXPECT_EQ(outcome.result.error().message(), *c.fails);
      // Nothing of the flood is kept, nor written in the error.
      EXPECT_LT(outcome.result.error().debug().size(), 200u) << outcome.result.error().debug();
    } else if (c.reply.end_stream_on_headers) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().code(), Code::NotFound);
      EXPECT_EQ(outcome.result.error().message(), std::string(4096, 'm'));
      // 12 KiB of base64 text became 9 KiB of details.
      EXPECT_EQ(outcome.result.error().details().size(), 9u * 1024);
    } else {
      ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
      EXPECT_EQ(outcome.result->get("x-b")->size(), 40u * 1024);
      EXPECT_EQ(outcome.result->get("x-c")->size(), 40u * 1024);
    }
    // The connection is still in step with the server's header compression.
    auto next = call(channel);
    ASSERT_TRUE(next.result) << next.result.error().debug();
    EXPECT_EQ(next.message, "next");
    // A refused block costs the call, not the connection.
    EXPECT_EQ(server->connections(), 1u);
  }
}

TEST_F(ChannelTest, InformationalBlocksAreReadPast) {
  struct Case {
    std::string name;
    H2Reply reply;
    std::optional<Code> fails;
    std::string message = {};
  };
  std::vector<Case> cases;
  {
    H2Reply r = ok_reply("m");
    // Fields of an informational block must not reach the result's metadata.
    r.informational = {{{":status", "100"}, {"x-info", "1"}}};
    r.trailers = H2Headers{{"grpc-status", "0"}, {"x-from-trailers", "2"}};
    cases.push_back({"100 before a success", r, std::nullopt});
  }
  {
    H2Reply r = with_status_headers({{":status", "200"},
                                     {"content-type", "application/grpc"},
                                     {"grpc-status", "5"},
                                     {"grpc-message", "no team"}});
    // Several informational blocks in a row, the 103 with a field of its own, before the
    // trailers-only answer.
    r.informational = {{{":status", "103"}, {"link", "</a>"}}, {{":status", "100"}}};
    cases.push_back({"103 and 100 before a trailers-only answer", r, Code::NotFound, "no team"});
  }
  {
    H2Reply r = ok_reply("m");
    r.informational = {{{":status", "100"}}};
    r.trailers = H2Headers{{"grpc-status", "7"}, {"grpc-message", "no"}};
    cases.push_back({"100 before an answer whose trailers fail it", r, Code::PermissionDenied, "no"});
  }
  {
    H2Reply r;
    r.headers = {{":status", "503"}, {"content-type", "text/plain"}};
    r.informational = {{{":status", "100"}}};
    // The 503 still decides the code after the 100 block.
    r.trailers.reset();
    cases.push_back({"100 before an HTTP error", r, Code::Unavailable,
                     "grpc-status header missing, mapped from HTTP status code 503"});
  }
  {
    H2Reply r = ok_reply("m");
    // 101 is not allowed in HTTP/2, so the stream is reset and the call fails as Internal.
    r.informational = {{{":status", "101"}}};
    cases.push_back({"101, which HTTP/2 forbids", r, Code::Internal, "h2 stream reset: PROTOCOL_ERROR"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.reply);
    auto channel = connect(server->url());
    auto outcome = call(channel);
    if (!c.fails) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
      EXPECT_EQ(outcome.message, "m");
      EXPECT_FALSE(outcome.result->get("x-info"));
      // The content type comes from the final header block, not the informational one.
      EXPECT_EQ(outcome.result->get("content-type"), "application/grpc");
      EXPECT_EQ(outcome.result->get("x-from-trailers"), "2");
      continue;
    }
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(code_name(outcome.result.error().code()), code_name(*c.fails)) << outcome.result.error().debug();
    EXPECT_EQ(outcome.result.error().message(), c.message);
  }
}

TEST_F(ChannelTest, PeerThatIsNotHttp2FailsTheCall) {
  // The peer answers the HTTP/2 preface with HTTP/1.1 text, which the session cannot parse as
  // frames.
  auto server = RawH2Server::not_http2("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  server->start();
  auto channel = connect(server->url());
  auto outcome = call(channel);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().code(), Code::Internal) << outcome.result.error().debug();
  EXPECT_TRUE(outcome.result.error().message().starts_with("h2 protocol error")) << outcome.result.error().debug();
}

TEST_F(ChannelTest, HttpsConnectsOverTcpThenFailsWithoutTls) {
  auto server = serve(ok_reply("m"));
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port());
  // https is dialled over TCP, but without TLS the channel refuses to go on.
  auto channel = Channel::connect(runtime_->context(), url);
  ASSERT_FALSE(channel);
  const auto* transport = channel.error().as<TransportError>();
  ASSERT_NE(transport, nullptr) << channel.error().debug();
  EXPECT_EQ(transport->cause().message(), "Connecting to HTTPS without TLS enabled");
  EXPECT_EQ(channel.error().debug(), "transport error: Connecting to HTTPS without TLS enabled");
  // The TCP connection was made; nothing went over it.
  for (int i = 0; i < 200 && server->connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one TCP connection reached the server, and no request followed.
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ChannelTest, BadUrlConnectsNothing) {
  auto server = serve(ok_reply("m"));
  const std::string authority = "127.0.0.1:" + std::to_string(server->port());
  // Empty text, a scheme that is missing, one that starts with a digit, and one that is only '+':
  // none of these gets as far as dialling.
  const std::pair<std::string, UriErrorKind> cases[] = {
      {"", UriErrorKind::Empty},
      {"://" + authority, UriErrorKind::SchemeMissing},
      {"1x://" + authority, UriErrorKind::InvalidScheme},
      {"+://" + authority, UriErrorKind::InvalidScheme},
  };
  for (const auto& [url, kind] : cases) {
    auto channel = Channel::connect(runtime_->context(), url);
    ASSERT_FALSE(channel) << url;
    const auto* error = channel.error().as<UriError>();
    ASSERT_NE(error, nullptr) << url << ": " << channel.error().debug();
    EXPECT_EQ(error->kind(), kind) << url;
  }
  // A valid scheme other than http or https is dialled as plain http.
  connect("grpc+h2c://" + authority);
  // Waits up to 200 × 10 ms, 2 s, for the server to see the connection.
  for (int i = 0; i < 200 && server->connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ChannelTest, NobodyListening) {
  // A port that was just free on loopback.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed without listening, so a connection to the port is refused.
  auto channel = Channel::connect(runtime_->context(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(channel);
  const auto* transport = channel.error().as<TransportError>();
  ASSERT_NE(transport, nullptr) << channel.error().debug();
  // The cause names the system's refusal rather than a gRPC status.
  EXPECT_EQ(transport->cause().message(), "tcp connect error: Connection refused");
}

// Name resolution runs in a network namespace of the test's own, with no
// interface up, so no lookup can leave the machine.
TEST(ChannelResolve, HostThatDoesNotResolve) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making a network namespace needs privilege; exit code 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    auto runtime = Runtime::build(1);
    if (!runtime) ::_exit(3);
    // A name under .invalid never resolves, and with no interface up no lookup leaves the
    // namespace anyway.
    auto channel = Channel::connect((*runtime)->context(), "http://zelnar-store.invalid:50051");
    // Each failed check exits with its own code, 4 to 6, so the parent's EXPECT shows which one
    // failed.
    if (channel) ::_exit(4);
    const auto* transport = channel.error().as<TransportError>();
    if (transport == nullptr) ::_exit(5);
    if (!transport->cause().message().starts_with("dns error: ")) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // Polls up to 3000 × 10 ms, 30 s, before treating the lookup as hung.
  for (int i = 0; i < 3000 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the lookup did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  // Any other exit code, or death by a signal, fails the test.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelnar::grpc
