/*
 * Checks how a gRPC status is read from trailing metadata: its code, its percent-decoded message,
 * its base64-decoded details and the fields left over. Also checks the debug text, the base64
 * decoder on its own and the name of each code.
 */
#include "grpc/status.hpp"

#include <gtest/gtest.h>

namespace zelnar::grpc {
namespace {

// Code 5 is NotFound. '%22' decodes to a quote while the trailing lone '%' stays as written. The
// three grpc- fields leave the metadata, so only x-trace remains.
TEST(Status, ReadsStatusMessageAndDetailsFromTrailers) {
  Metadata trailers;
  trailers.add("grpc-status", "5");
  trailers.add("grpc-message", "no team %22t-1%22 %E2%9C%93 100%");
  trailers.add("grpc-status-details-bin", "AAEC/w");  // unpadded: 00 01 02 ff
  trailers.add("x-trace", "abc");
  auto status = Status::from_metadata(trailers);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), Code::NotFound);
  EXPECT_EQ(status->message(), "no team \"t-1\" \xE2\x9C\x93 100%");
  EXPECT_EQ(status->details(), std::string("\x00\x01\x02\xff", 4));
  ASSERT_EQ(status->metadata().entries().size(), 1u);
  EXPECT_EQ(status->metadata().entries()[0].first, "x-trace");
  EXPECT_EQ(status->debug(),
            "Status { code: NotFound, message: \"no team \\\"t-1\\\" \xE2\x9C\x93 100%\", "
            "details: b\"\\x00\\x01\\x02\\xff\", metadata: {\"x-trace\": \"abc\"} }");
}

// A grpc-message alone does not make a status: without grpc-status, from_metadata gives none.
TEST(Status, NoGrpcStatusIsNoStatus) {
  Metadata trailers;
  trailers.add("grpc-message", "x");
  EXPECT_FALSE(Status::from_metadata(trailers));
}

// Out-of-range values ("17", "-1"), non-digits, empty text and trailing junk each still give a
// status, with code Unknown.
TEST(Status, UnknownOrMalformedCodeIsUnknown) {
  for (const char* value : {"17", "-1", "abc", "", "5x"}) {
    Metadata trailers;
    trailers.add("grpc-status", value);
    EXPECT_EQ(Status::from_metadata(trailers)->code(), Code::Unknown) << value;
  }
}

// Details that fail to decode leave details() empty and keep the raw field in the metadata.
TEST(Status, DetailsThatAreNotBase64StayInTheMetadata) {
  Metadata trailers;
  trailers.add("grpc-status", "13");
  trailers.add("grpc-status-details-bin", "not*base64");
  auto status = Status::from_metadata(trailers);
  EXPECT_TRUE(status->details().empty());
  EXPECT_EQ(status->metadata().get("grpc-status-details-bin"), "not*base64");
}

// Padding is optional, one leftover character is rejected, and '-' and '_' are not in the
// alphabet.
TEST(Status, Base64TakesPaddedAndUnpadded) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk"), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_FALSE(base64_decode("a"));
  EXPECT_FALSE(base64_decode("a-b_"));
}

// A status built from an error shows that error as its source in the debug text.
TEST(Status, DebugFormShowsTheCause) {
  auto status = Status::from_error(Code::Unknown, "Service was not ready: transport error",
                                   TransportError(Error::plain("connection closed by the peer")));
  EXPECT_EQ(status.debug(),
            "Status { code: Unknown, message: \"Service was not ready: transport error\", "
            "source: transport error: connection closed by the peer }");
}

TEST(Status, EveryCodeHasItsName) {
  const char* names[] = {"Ok",         "Cancelled",         "Unknown",  "InvalidArgument", "DeadlineExceeded",
                         "NotFound",   "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
                         "FailedPrecondition", "Aborted",   "OutOfRange", "Unimplemented", "Internal",
                         "Unavailable", "DataLoss",         "Unauthenticated"};
  // Codes 0 through 16 are cast by value, so the names must follow the enum's order.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(code_name(static_cast<Code>(i)), names[i]);
}

}  // namespace
}  // namespace zelnar::grpc
