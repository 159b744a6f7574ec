/*
 * Checks the command table, the way a Dispatcher turns a named call into an answer, and the timing
 * counters of the commands. Handlers are bound under names from the table; call_now hands the
 * answer straight back, while invoke passes it to the call's respond function, for an Async
 * command possibly from another thread. An answer is an ok flag with a body, which holds JSON text
 * on success and a plain message on failure. The counters are shared by the whole process, so a
 * test that reads them must first empty them with perf_take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "perf_trace/perf_trace.h"

namespace ostrel {
namespace {

// Only the log folder is set; the other folders keep their default values.
platform::AppFolders test_folders() {
  platform::AppFolders f;
  f.log = std::filesystem::temp_directory_path() / "ostrel-dispatch-test-logs";
  return f;
}

// The dispatcher is built from app, so app must stay declared first; it is then also destroyed
// last. GoogleTest makes a new fixture for each test, so bindings and the counter start afresh.
struct Fixture : ::testing::Test {
  App app{test_folders()};
  Dispatcher d{app};
  std::atomic<int> handler_calls{0};

  void SetUp() override {
    // Handlers of the test, bound to real table names.
    d.bind("patient_get", [this](CommandContext& c) -> Result<Json> {
      // Handlers read every argument before doing anything.
      OSTREL_TRY(auto id, c.arg<std::string>("patientId"));
      // Counted after the arguments are read: OSTREL_TRY returns early on a bad one and the
      // counter stays as it was.
      ++handler_calls;
      return Json{{"id", id}};
    });
    d.bind("photo_set_rating", [this](CommandContext& c) -> Result<Json> {
      OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
      // For an optional argument a missing key and an explicit null both give an empty value, but
      // a wrong type is still an error.
      OSTREL_TRY(auto rating, c.arg<std::optional<std::int32_t>>("rating"));
      ++handler_calls;
      // Both arms are wrapped in Json because the conditional needs one common type; an empty
      // rating becomes null in the answer.
      return Json{{"id", id}, {"rating", rating ? Json(*rating) : Json(nullptr)}};
    });
    d.bind("catalog_is_open", [](CommandContext&) -> Result<Json> { return Json(nullptr); });
    d.bind("patient_delete", [](CommandContext&) -> Result<Json> { return fail("Patient introuvable"); });
    // An exception must not escape the dispatcher: it comes back as a failed answer, "Erreur
    // interne: boom".
    d.bind("trash_empty", [](CommandContext&) -> Result<Json> { throw std::runtime_error("boom"); });
  }
};

TEST(CommandTable, IsCompleteSortedAndFindsExactNames) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 369u);
  std::size_t sync = 0;
  for (const auto& c : table) {
    sync += c.mode == CommandMode::Sync;
    // The address difference is the row's index, so the lookup must lead back to this very row.
    // Two rows with the same name would fail here.
    ASSERT_EQ(find_command(c.name).value(), static_cast<std::size_t>(&c - table.data()));
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 40u);
  }
  EXPECT_EQ(sync, 256u);
  EXPECT_EQ(table[*find_command("init_gpu")].mode, CommandMode::Async);
  EXPECT_EQ(table[*find_command("catalog_owner")].subsystem, 2);
  // The misses sit around the limits above: "init_gpu" has the minimum of 8 characters and
  // "init_gp" one less, while the long name has 41, one above the maximum. Case and a trailing
  // space count as well.
  for (const char* miss : {"Init_gpu", "init_gpu ", "init_gp", "", "x", "perf_take_perf_take_perf_take_perf_take_x"})
    EXPECT_FALSE(find_command(miss)) << miss;
}

TEST_F(Fixture, UnknownNamesAreHandedBack) {
  for (const char* name : {"nope", "Init_gpu", "init_gpu ", "patient_ge", ""}) {
    CommandCall call;
    call.name = name;
    bool answered = false;
    call.respond = [&](CommandAnswer) { answered = true; };
    // False means the name is not in the table and respond was not called, so the caller has to
    // produce the answer, for which command_not_found gives the text.
    EXPECT_FALSE(d.invoke(std::move(call))) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

TEST_F(Fixture, ArgumentErrorsAndHandlerAnswers) {
  // The body is compared as exact text. Extra keys are ignored, and the string "4" is not
  // converted to a number. The last row names a command that is in the table but has no handler
  // bound, which gives a different message from an unknown name.
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* body;
  } cases[] = {
      {"patient_get", "{}", false,
       "invalid args `patientId` for command `patient_get`: command patient_get missing required key patientId"},
      {"patient_get", R"({"patientId": 5})", false,
       "invalid args `patientId` for command `patient_get`: invalid type: integer `5`, expected a string"},
      {"patient_get", R"({"patientId": null})", false,
       "invalid args `patientId` for command `patient_get`: invalid type: null, expected a string"},
      {"patient_get", R"({"patientId": "p1", "extra": [1]})", true, R"({"id":"p1"})"},
      {"photo_set_rating", R"({"photoId": "a"})", true, R"({"id":"a","rating":null})"},
      {"photo_set_rating", R"({"photoId": "a", "rating": null})", true, R"({"id":"a","rating":null})"},
      {"photo_set_rating", R"({"photoId": "a", "rating": 4})", true, R"({"id":"a","rating":4})"},
      {"photo_set_rating", R"({"photoId": "a", "rating": "4"})", false,
       "invalid args `rating` for command `photo_set_rating`: invalid type: string \"4\", expected i32"},
      {"catalog_is_open", R"({"anything": true})", true, "null"},
      {"patient_delete", "{}", false, "Patient introuvable"},
      {"trash_empty", "{}", false, "Erreur interne: boom"},
      {"catalog_get_stats", "{}", false, "Commande catalog_get_stats pas encore disponible"},
  };
  for (const auto& c : cases) {
    auto a = d.call_now(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.body, c.body) << c.name << " " << c.args;
  }
}

TEST(Dispatch, RecordsKeepTheirFieldOrderAndMapsAreSorted) {
  App app{test_folders()};
  Dispatcher d{app};
  // A handler may return OrderedJson, whose fields keep the order they were written in, or Json,
  // whose keys are sorted.
  d.bind("wb_from_legacy", [](CommandContext&) -> Result<OrderedJson> {
    return OrderedJson{{"kelvin", 5000}, {"tint", 0}, {"shotKelvin", nullptr}};
  });
  // Putting an OrderedJson inside a Json loses its order: {"b":1,"a":2} comes out as
  // {"a":2,"b":1}.
  d.bind("wb_pick_neutral", [](CommandContext&) -> Result<Json> {
    return Json{{"tint", 0}, {"kelvin", 5000}, {"nested", OrderedJson{{"b", 1}, {"a", 2}}}};
  });
  EXPECT_EQ(d.call_now("wb_from_legacy", "{}").body, R"({"kelvin":5000,"tint":0,"shotKelvin":null})");
  EXPECT_EQ(d.call_now("wb_pick_neutral", "{}").body, R"({"kelvin":5000,"nested":{"a":2,"b":1},"tint":0})");
}

TEST_F(Fixture, MissingKeyNeverCallsTheHandler) {
  handler_calls = 0;
  (void)d.call_now("patient_get", "{}");
  // The handler is entered, since it reads its own arguments, but it returns at the first
  // OSTREL_TRY, before the count.
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(Fixture, BytesPayloadIsRefusedPerKey) {
  CommandCall call;
  call.name = "patient_get";
  call.args_are_bytes = true;
  CommandAnswer answer;
  call.respond = [&](CommandAnswer a) { answer = std::move(a); };
  // True only says that the command is known; the refusal arrives through respond. The answer is
  // read on the next line, so it must have been given before invoke returns.
  ASSERT_TRUE(d.invoke(std::move(call)));
  EXPECT_EQ(answer.body,
            "invalid args `patientId` for command `patient_get`: command patient_get expected a value for key "
            "patientId but the IPC call used a bytes payload");
}

TEST(Dispatch, AsyncCommandsAnswerLaterOnTheRuntime) {
  App app{test_folders()};
  Dispatcher d{app};
  std::mutex m;
  std::condition_variable cv;
  // A set, so the wait below needs eight different bodies, "0" to "7"; the same answer given twice
  // would not count.
  std::set<std::string> answers;
  d.bind("init_gpu", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto n, c.arg<std::optional<int>>("n"));
    return Json(n.value_or(0));
  });
  auto main_thread = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  for (int i = 0; i < 8; ++i) {
    CommandCall call;
    call.name = "init_gpu";
    // Doubled braces are literal ones for fmt, so i = 3 gives {"n": 3}.
    call.args_json = fmt::format("{{\"n\": {}}}", i);
    call.respond = [&, main_thread](CommandAnswer a) {
      if (std::this_thread::get_id() != main_thread) other_thread = true;
      // The lock protects the set from answers arriving together. It is still held while
      // notifying, so the waiting test cannot go on and destroy the condition variable in the
      // middle of that call.
      std::lock_guard lk(m);
      answers.insert(a.body);
      cv.notify_all();
    };
    EXPECT_TRUE(d.invoke(std::move(call)));
  }
  std::unique_lock lk(m);
  // The predicate covers answers that came before the wait began, and the time limit turns a lost
  // answer into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers.size() == 8; }));
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(answers.count("7"));
}

TEST(ShellCommands, FrontendLogLineAndPerfTake) {
  // No data and data that is JSON null give the same line, without the " | " part.
  EXPECT_EQ(frontend_log_line("message", nullptr), "[JS] message");
  Json null_data(nullptr);
  EXPECT_EQ(frontend_log_line("message", &null_data), "[JS] message");
  Json data{{"a", 1}};
  EXPECT_EQ(frontend_log_line("message", &data), "[JS] message | {\"a\":1}");

  App app{test_folders()};
  Dispatcher d{app};
  register_all_commands(d);
  (void)perf::perf_take();
  perf::record("patient_list", std::chrono::milliseconds(4), std::chrono::milliseconds(1));
  perf::record("patient_list", std::chrono::milliseconds(10), std::chrono::milliseconds(1));
  perf::record("home_search", std::chrono::microseconds(1250), std::chrono::nanoseconds(40'000));
  auto a = d.call_now("perf_take", "{}");
  ASSERT_TRUE(a.ok);
  // The arguments of record are total time and lock wait. For patient_list the totals 4 + 10 less
  // the waits 1 + 1 leave 12.0 of work, and the maximum is the longest total, 10.0. For
  // home_search 1.25 rounds to 1.3, 1.25 - 0.04 = 1.21 to 1.2, and 0.04 to 0.0.
  EXPECT_EQ(a.body,
            R"({"home_search":{"appels":1,"attente_verrou_ms":0.0,"max_ms":1.3,"travail_ms":1.2},)"
            R"("patient_list":{"appels":2,"attente_verrou_ms":2.0,"max_ms":10.0,"travail_ms":12.0}})");
  // Taking empties the counters, and the perf_take call itself leaves no record.
  EXPECT_EQ(d.call_now("perf_take", "{}").body, "{}");
  EXPECT_EQ(d.call_now("log_from_frontend", R"({"level":"warn"})").body,
            "invalid args `message` for command `log_from_frontend`: command log_from_frontend missing required key "
            "message");
}

TEST(Probe, MarkKeepsFirstInstantAndCountsFailedCalls) {
  (void)perf::perf_take();
  {
    // A probe records when it is destroyed, so the inner block must close before the counters are
    // taken.
    perf::Probe p("patient_get");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p.mark_locked();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p.mark_locked();
  }
  { perf::Probe never_marked("patient_get"); }
  auto snap = perf::perf_take();
  ASSERT_TRUE(snap.contains("patient_get"));
  // The probe that was never marked as locked counts as a call too.
  EXPECT_EQ(snap["patient_get"]["appels"], 2);
  double wait = snap["patient_get"]["attente_verrou_ms"].get<double>();
  // The wait runs from construction to the first mark, at least 2 ms; the margin leaves room for
  // rounding to one decimal.
  EXPECT_GE(wait, 1.9);
  // Had the second mark replaced the first, the wait would have grown to about the total time.
  EXPECT_LT(wait, snap["patient_get"]["max_ms"].get<double>());
  EXPECT_EQ(perf::round_ms(std::chrono::microseconds(1250)), 1.3);
  EXPECT_EQ(perf::round_ms(std::chrono::nanoseconds(40'000)), 0.0);
}

}  // namespace
}  // namespace ostrel
