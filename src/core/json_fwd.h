#pragma once
// The JSON value types without the weight of the whole library, for headers
// that only pass values around.
//
// `Json` objects keep their keys sorted (byte order): the form of maps built
// per query. `OrderedJson` objects keep their keys in the order they were
// inserted: the form of declared records, written field by field. Command
// answers and events are OrderedJson, so a sorted map converted into one
// keeps its sorted order and a record keeps its field order.
#include <nlohmann/json_fwd.hpp>

namespace ostrel {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace ostrel
