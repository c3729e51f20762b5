// Encoding of record and list values for log fields. Kept apart from log.h
// so that only the files that build such values pay for the JSON header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace helper {

/// v in standard JSON encoding with the value-string rules of
/// EncodeValueString: objects keep their member order (callers build records
/// in field order; maps of texts they insert sorted), no white space.
std::string EncodeJson(const nlohmann::ordered_json& v);

}  // namespace helper
