// The ingest server session commands: ports, events, state changes and the
// switch of the phone capture session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "mobile/ingest_session.h"

namespace ostrel::mobile {
namespace {

using json = nlohmann::ordered_json;

// Base of the tests below. The host callbacks are wired to members, so a test steers the commands
// by changing ip_ or host_ and sees their effect through the recorded events and the flag in
// mobile_.
class IngestSession : public ::testing::Test {
 protected:
  IngestSession() {
    host_.emit = [this](std::string_view event, const OrderedJson& payload) {
      std::lock_guard lk(m_);
      events_.push_back(json{{"event", std::string(event)}, {"payload", json::parse(payload.dump())}});
    };
    host_.local_ip = [this] { return ip_; };
    host_.spawn = [](std::function<void()> job) { job(); };  // the switch is checked right after
    host_.mobile = mobile_;
    // Set off by hand, so that a true seen later can only come from a start.
    mobile_->capture_session_active = false;
  }
  void open_catalog() { ASSERT_TRUE(catalog::testing::open_new_catalog(catalog_, dir_ / "catalog")); }
  // Empties the list as it reads it, so each expectation covers just the events since the previous
  // call. The reset is to an array, not null, because a null json would not compare equal to
  // json::array().
  json take_events() {
    std::lock_guard lk(m_);
    json out = events_;
    events_ = json::array();
    return out;
  }
  // Address and port are taken as json so that a test can pass nullptr for them. Key order matters
  // here: ordered_json compares objects in stored order.
  static json connection(const char* status, json address, json port) {
    return json{{"event", "ingest:connection"}, {"payload", {{"status", status}, {"address", address}, {"port", port}}}};
  }

  catalog::testing::TempDir dir_;
  CatalogState catalog_;
  IngestStateWrapper wrapper_;
  std::shared_ptr<ServerState> mobile_ = std::make_shared<ServerState>();
  IngestHost host_;
  // Read through the lambda at each call, so a test may still change it after the constructor has
  // run.
  std::optional<std::string> ip_ = "192.0.2.10";
  std::mutex m_;
  json events_ = json::array();
};

TEST_F(IngestSession, NoCatalogChangesNothing) {
  auto r = ingest_start_server(wrapper_, catalog_, host_, "mobile");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le catalogue n'est pas ouvert");
  EXPECT_EQ(*ingest_get_status(wrapper_), "stopped");
  EXPECT_EQ(take_events(), json::array());
  EXPECT_FALSE(mobile_->capture_session_active);
}

TEST_F(IngestSession, PortsByMethod) {
  open_catalog();
  struct Case {
    std::string method;
    std::uint16_t port;
    bool switches;
  } cases[] = {{"mobile", 9001, true}, {"ccapi", 0, false}, {"ftp", 25100, false},
               {"nikon", 25100, false}, {"Mobile", 25100, false}, {"", 25100, false}};
  for (const auto& c : cases) {
    auto r = ingest_start_server(wrapper_, catalog_, host_, c.method);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->port, c.port) << c.method;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->address, "192.0.2.10");
    EXPECT_EQ(mobile_->capture_session_active, c.switches) << c.method;
    // The outer parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(take_events(), (json{connection("connecting", "0.0.0.0", 25100),
                                   connection("connected", "192.0.2.10", c.port)}))
        << c.method;
    // Compared as text, which also pins the order of the keys.
    EXPECT_EQ(to_json(*r).dump(), json({{"address", "192.0.2.10"}, {"port", c.port}, {"method", c.method}}).dump());
    ASSERT_TRUE(ingest_stop_server(wrapper_, host_));
    EXPECT_FALSE(mobile_->capture_session_active);
    EXPECT_EQ(take_events(), json{connection("disconnected", nullptr, nullptr)});
  }
}

// A start on a running server opens nothing: it sends no event and ignores the method asked for.
// After "ftp", a start with "mobile" still answers "ftp" and 25100.
TEST_F(IngestSession, SecondStartAnswersTheStoredMethodsPort) {
  open_catalog();
  for (auto [first, port] : {std::pair<std::string, int>{"ccapi", 0}, {"ftp", 25100}, {"mobile", 9001}}) {
    ASSERT_TRUE(ingest_start_server(wrapper_, catalog_, host_, first));
    take_events();
    auto again = ingest_start_server(wrapper_, catalog_, host_, "mobile");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->method, first);
    EXPECT_EQ(again->port, port) << first;
    EXPECT_EQ(take_events(), json::array());
    ASSERT_TRUE(ingest_stop_server(wrapper_, host_));
    take_events();
  }
}

// Walks the three states. Pause is accepted only while running and resume only while paused, while
// stop also succeeds on a stopped server.
TEST_F(IngestSession, PauseResumeStopAndStatus) {
  open_catalog();
  EXPECT_EQ(*ingest_get_status(wrapper_), "stopped");
  EXPECT_EQ(ingest_pause_server(wrapper_, host_).error(), "Le serveur n'est pas en cours d'exécution");
  EXPECT_EQ(ingest_resume_server(wrapper_, host_).error(), "Le serveur n'est pas en pause");
  EXPECT_TRUE(ingest_stop_server(wrapper_, host_));  // stopped: nothing
  EXPECT_EQ(take_events(), json::array());

  ASSERT_TRUE(ingest_start_server(wrapper_, catalog_, host_, "mobile"));
  take_events();
  EXPECT_EQ(*ingest_get_status(wrapper_), "running");
  EXPECT_EQ(ingest_resume_server(wrapper_, host_).error(), "Le serveur n'est pas en pause");
  ASSERT_TRUE(ingest_pause_server(wrapper_, host_));
  EXPECT_EQ(*ingest_get_status(wrapper_), "paused");
  EXPECT_EQ(ingest_pause_server(wrapper_, host_).error(), "Le serveur n'est pas en cours d'exécution");
  EXPECT_TRUE(mobile_->capture_session_active);  // pausing changes nothing of the phone side
  ASSERT_TRUE(ingest_resume_server(wrapper_, host_));
  EXPECT_EQ(take_events(), (json{connection("paused", nullptr, nullptr), connection("connected", nullptr, nullptr)}));

  // Start while paused opens anew, with the new method.
  ASSERT_TRUE(ingest_pause_server(wrapper_, host_));
  // Drops the event of this second pause, so that the count of two below is the new start's
  // "connecting" and "connected".
  take_events();
  auto r = ingest_start_server(wrapper_, catalog_, host_, "ftp");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "ftp");
  EXPECT_EQ(take_events().size(), 2u);

  // Closing a session opened with "ftp" still switches the phone side off.
  mobile_->session_device_ids.insert("phone-1");
  ASSERT_TRUE(ingest_stop_server(wrapper_, host_));
  EXPECT_FALSE(mobile_->capture_session_active);
  EXPECT_TRUE(mobile_->session_device_ids.empty());
  EXPECT_EQ(*ingest_get_status(wrapper_), "stopped");
}

TEST_F(IngestSession, NoRouteMeansLoopbackAddress) {
  open_catalog();
  ip_.reset();
  auto r = ingest_start_server(wrapper_, catalog_, host_, "mobile");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, "127.0.0.1");
  EXPECT_EQ(take_events()[1]["payload"]["address"], "127.0.0.1");
}

// Start and stop must succeed with a null host_.mobile. The fixture keeps its own pointer to the
// state, so the flag can still be read afterwards.
TEST_F(IngestSession, WithoutThePhoneServerNothingIsSwitched) {
  open_catalog();
  host_.mobile = nullptr;
  ASSERT_TRUE(ingest_start_server(wrapper_, catalog_, host_, "mobile"));
  ASSERT_TRUE(ingest_stop_server(wrapper_, host_));
  EXPECT_FALSE(mobile_->capture_session_active);
}

}  // namespace
}  // namespace ostrel::mobile
