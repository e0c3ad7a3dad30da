/*
 * Turns a Stripe answer's status and body into a decoded object or one of the request errors.
 * Every answer is parsed as JSON first, so a body that is no JSON is a DecodeError whatever its
 * status. A status outside 200 to 299 then yields an ApiError built from the body's error object,
 * and a 2xx status goes to the object's decoder. Decoders fill a default-made object and stop at
 * the first fault, reported as a Failure whose text starts with a dotted path such as
 * "subscription.items.data[1].price.id"; decode_answer clips that text into a DecodeError. Fields
 * not named here are never read.
 */
#include "stripe/decode.hpp"

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stripe/errors.hpp"

namespace zelnar::stripe_api {
namespace {

using json = nlohmann::json;

// The parser's own description of why a body is no JSON. The DOM parse with
// exceptions off only says "discarded"; a second, event-based pass hands us
// the error object without throwing it.
class ParseErrorCatcher final : public nlohmann::json_sax<json> {
 public:
  // Empty until parse_error sets it to the exception text of the first fault.
  std::string what;
  // Every value event is accepted and dropped: only the fault matters, so no document is built.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the pass at the first fault, so what holds that one only.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    what = ex.what();
    return false;
  }
};

// Long enough to locate the fault, short enough to keep an HTML page out of
// the error line.
constexpr std::size_t kMaxWhat = 300;

// Counted in bytes: a 500-byte text becomes its first 300 bytes followed by "...", 303 in all;
// shorter texts pass unchanged.
std::string clip(std::string text) {
  if (text.size() > kMaxWhat) {
    text.resize(kMaxWhat);
    text += "...";
  }
  return text;
}

// The event-based pass runs only after a failed first parse, so a valid body is parsed once. An
// empty body is no JSON and ends here too. The status only goes into the DecodeError.
Result<json> parse(long status, std::string_view body) {
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) return doc;
  ParseErrorCatcher catcher;
  json::sax_parse(body.begin(), body.end(), &catcher);
  return fail(DecodeError(status, clip("answer is not JSON: " + catcher.what)));
}

// Walks a JSON value by the path a fault message names.
struct Failure {
  std::string what;
};

std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number";
    default: return "another value";
  }
}

// A null pointer means the member is absent; a member present as JSON null comes back as a pointer
// to that null, so callers tell absent from null themselves.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// out is written only on success. The message joins path and member name, for example
// "subscription.id: expected a string, found null".
std::optional<Failure> need_string(const json& object, const char* name, const std::string& path,
                                   std::string& out) {
  const json* v = member(object, name);
  if (v == nullptr) return Failure{fmt::format("{}.{}: missing", path, name)};
  if (!v->is_string()) return Failure{fmt::format("{}.{}: expected a string, found {}", path, name, kind_of(*v))};
  out = v->get_ref<const std::string&>();
  return std::nullopt;
}

// Like need_string, but hands back a pointer into the document, valid only while that document
// lives.
std::optional<Failure> need_object(const json& object, const char* name, const std::string& path,
                                   const json*& out) {
  const json* v = member(object, name);
  if (v == nullptr) return Failure{fmt::format("{}.{}: missing", path, name)};
  if (!v->is_object()) return Failure{fmt::format("{}.{}: expected an object, found {}", path, name, kind_of(*v))};
  out = v;
  return std::nullopt;
}

// Called only with an object, as decode_item checks before calling it.
std::optional<Failure> decode_price(const json& value, const std::string& path, Price& out) {
  if (auto f = need_string(value, "id", path, out.id)) return f;
  const json* metadata = member(value, "metadata");
  if (metadata == nullptr || metadata->is_null()) return std::nullopt;
  if (!metadata->is_object()) {
    return Failure{fmt::format("{}.metadata: expected an object or null, found {}", path, kind_of(*metadata))};
  }
  // Emplaced before the loop, so metadata {} gives a present, empty map rather than no value.
  auto& map = out.metadata.emplace();
  for (const auto& [key, entry] : metadata->items()) {
    if (!entry.is_string()) {
      return Failure{fmt::format("{}.metadata.{}: expected a string, found {}", path, key, kind_of(entry))};
    }
    map.emplace(key, entry.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// Unlike price, each entry of items.data must itself be an object with a string id; a null entry
// is a failure.
std::optional<Failure> decode_item(const json& value, const std::string& path, SubscriptionItem& out) {
  if (!value.is_object()) return Failure{fmt::format("{}: expected an object, found {}", path, kind_of(value))};
  if (auto f = need_string(value, "id", path, out.id)) return f;
  const json* price = member(value, "price");
  if (price == nullptr || price->is_null()) return std::nullopt;
  if (!price->is_object()) {
    return Failure{fmt::format("{}.price: expected an object or null, found {}", path, kind_of(*price))};
  }
  // The Price is emplaced before decoding; if decoding fails the whole answer is refused, so the
  // half-filled value is never returned.
  return decode_price(*price, path + ".price", out.price.emplace());
}

std::optional<Failure> decode_subscription(const json& doc, Subscription& out) {
  const std::string path = "subscription";
  if (!doc.is_object()) return Failure{fmt::format("{}: expected an object, found {}", path, kind_of(doc))};
  if (auto f = need_string(doc, "id", path, out.id)) return f;
  const json* items = nullptr;
  if (auto f = need_object(doc, "items", path, items)) return f;
  const json* data = member(*items, "data");
  if (data == nullptr) return Failure{path + ".items.data: missing"};
  if (!data->is_array()) return Failure{fmt::format("{}.items.data: expected an array, found {}", path, kind_of(*data))};
  // One item is appended per entry before it is decoded, so on success items matches items.data in
  // count and order; an empty array gives no items.
  out.items.reserve(data->size());
  std::size_t index = 0;
  for (const auto& entry : *data) {
    // The index goes into the path, so a fault in the third entry reads
    // "subscription.items.data[2]...".
    if (auto f = decode_item(entry, fmt::format("{}.items.data[{}]", path, index), out.items.emplace_back())) return f;
    ++index;
  }
  return std::nullopt;
}

std::optional<Failure> decode_usage_record(const json& doc, UsageRecord& out) {
  const std::string path = "usage_record";
  if (!doc.is_object()) return Failure{fmt::format("{}: expected an object, found {}", path, kind_of(doc))};
  if (auto f = need_string(doc, "id", path, out.id)) return f;
  const json* quantity = member(doc, "quantity");
  if (quantity == nullptr) return Failure{path + ".quantity: missing"};
  // The parser stores non-negative integers as unsigned, so this refuses negative numbers and
  // floats such as 3.0 alike.
  if (!quantity->is_number_unsigned()) {
    return Failure{fmt::format("{}.quantity: expected a non-negative integer, found {}", path, kind_of(*quantity))};
  }
  out.quantity = quantity->get<std::uint64_t>();
  if (auto f = need_string(doc, "subscription_item", path, out.subscription_item)) return f;
  const json* timestamp = member(doc, "timestamp");
  if (timestamp == nullptr) return Failure{path + ".timestamp: missing"};
  // Negatives are stored signed and non-negatives unsigned, so each branch takes one sign: -1
  // takes the first, 42 the second. An unsigned value above the int64 maximum, such as
  // 9223372036854775808, and any non-integer fall to the failure.
  if (timestamp->is_number_integer() && !timestamp->is_number_unsigned()) {
    out.timestamp = timestamp->get<std::int64_t>();
  } else if (timestamp->is_number_unsigned() &&
             timestamp->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.timestamp = static_cast<std::int64_t>(timestamp->get<std::uint64_t>());
  } else {
    return Failure{fmt::format("{}.timestamp: expected a 64-bit integer, found {}", path, kind_of(*timestamp))};
  }
  return std::nullopt;
}

// A member that is absent, null or of another type gives no value rather than a failure, so an
// error object is never refused for the type of its fields.
std::optional<std::string> optional_string(const json& object, const char* name) {
  const json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

// A body that is not an object, or whose error member is absent or not an object, becomes a
// DecodeError with the status; otherwise the answer is an ApiError, even {"error":{}} with every
// field empty.
Error decode_error_answer(long status, const json& doc) {
  const json* error = doc.is_object() ? member(doc, "error") : nullptr;
  if (error == nullptr || !error->is_object()) {
    return DecodeError(status, "error answer without an error object");
  }
  StripeErrorObject object;
  object.type = optional_string(*error, "type");
  object.message = optional_string(*error, "message");
  object.code = optional_string(*error, "code");
  object.decline_code = optional_string(*error, "decline_code");
  object.charge = optional_string(*error, "charge");
  object.param = optional_string(*error, "param");
  return ApiError(status, std::move(object));
}

// The order is parse, then status, then shape: a non-2xx body never reaches decode, and a 2xx body
// holding an error object fails decode instead of becoming an ApiError.
template <class T, class Decode>
Result<T> decode_answer(long status, std::string_view body, Decode decode) {
  ZB_ASSIGN_OR_RETURN(const json& doc, parse(status, body));
  if (status < 200 || status > 299) return fail(decode_error_answer(status, doc));
  T out;
  // Only the first failure's text is kept, clipped like a parse error's.
  if (auto f = decode(doc, out)) return fail(DecodeError(status, clip(std::move(f->what))));
  return out;
}

}  // namespace

// The two entry points differ only in the object type and the decoder they pass.
Result<Subscription> decode_subscription_answer(long status, std::string_view body) {
  return decode_answer<Subscription>(status, body, decode_subscription);
}

Result<UsageRecord> decode_usage_record_answer(long status, std::string_view body) {
  return decode_answer<UsageRecord>(status, body, decode_usage_record);
}

}  // namespace zelnar::stripe_api
