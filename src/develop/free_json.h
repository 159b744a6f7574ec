#pragma once
// A free-form JSON setting of a develop record ("wb", "tone", "toneCurves"):
// any JSON value, kept unchanged, or absent. Its content is interpreted only
// where it is used (white_balance.h, tone.h, tone_curves.h).
//
// This header stays light: the value itself is reached through
// develop/adjustments_json.h (free_json(), json_of()).
#include <memory>

namespace ostrel {

struct FreeJsonValue;  // holds the Json; defined in develop/adjustments_json.h

class FreeJson {
 public:
  FreeJson() = default;  // absent

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const FreeJsonValue* get() const { return value_.get(); }

  // Both absent, or equal JSON values.
  bool operator==(const FreeJson& other) const;

 private:
  explicit FreeJson(std::shared_ptr<const FreeJsonValue> v) : value_(std::move(v)) {}
  friend struct FreeJsonAccess;
  std::shared_ptr<const FreeJsonValue> value_;  // immutable, so sharing keeps value semantics
};

}  // namespace ostrel
