/*
 * Builds each payload as a JSON object and passes it to the host's send under a fixed event name;
 * no result comes back to the caller.
 */
#include "history/proxy_events.h"

#include "core/json.h"

namespace ostrel::history {

void send_proxy_regenerating(const HistoryHost& host, std::string_view photo_id) {
  host.send("proxy-regenerating", OrderedJson(Json{{"photoId", photo_id}}));
}

void send_proxy_regenerated(const HistoryHost& host, std::string_view photo_id, std::int64_t generation,
                            std::string_view reason) {
  host.send("proxy-regenerated",
            OrderedJson(Json{{"photoId", photo_id}, {"generation", generation}, {"reason", reason}}));
}

}  // namespace ostrel::history
