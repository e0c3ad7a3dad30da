#pragma once
// What a request carries of its arguments: ids placed into a path, and the
// form body of a usage record.
#include <string>
#include <string_view>

#include "stripe/objects.hpp"

namespace zelnar::stripe_api {

// Percent-encodes every byte but ASCII letters, digits, '-', '_' and '~'. An
// id so encoded fills exactly one path segment: '/', '?', '#', '%' and blanks
// are encoded, and so is '.', which keeps "." and ".." from being
// dot-segments. A form value so encoded stays one value ('&', '=', '+').
std::string percent_encode(std::string_view text);

// "quantity=Q[&action=A][&timestamp=T]", in that order.
std::string usage_record_form(const UsageRecordParams& params);

}  // namespace zelnar::stripe_api
