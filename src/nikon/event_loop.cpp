// The event loop of a connected camera, its post-pairing reconnection, and
// the status and disconnection of the link.
#include <nlohmann/json.hpp>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "capture/capture.h"
#include "core/log.h"
#include "lib/app.h"
#include "nikon/buffer.h"
#include "nikon/capture.h"
#include "nikon/session.h"

namespace ostrel::nikon {

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Gives the log text for an estimate: 3 becomes "Some(3)", an absent value "None".
std::string debug_count(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The two empty types tell loop_body why no new link came back: Stopped drops the error so the
// loop ends as a clean exit, GaveUp leaves it to be reported.
struct Stopped {};
struct GaveUp {};
using Reconnection = std::variant<PtpipTransport, Stopped, GaveUp>;

// Tries to replace a lost link, blocking on the loop's own thread. The caller's cuts counter is
// raised here and is not reset by a successful reconnection, so the limit covers the whole life of
// the loop. All waits go through shutdown, so a stop request cuts them short.
Reconnection reconnect_after_cut(const ReconnectContext& ctx, unsigned& cuts, const std::string& error,
                                 const std::atomic<bool>& stop_flag, StopSignal& shutdown) {
  const auto& t = loop_timings();
  // The test comes before the increment: cuts arriving with the counter at 0, 1, 2 and 3 are
  // handled, and the fifth one gives up.
  if (cuts > 3) {
    log::warn(kLog, "[nikon] post-pairing: {} coupures depuis l'appairage, abandon ({})", cuts, error);
    return GaveUp{};
  }
  // Indexed by the count before this cut, so the first cut takes entry 0. Counts beyond the table
  // reuse its last entry, which requires the table to hold at least one.
  auto pause = t.cut_pauses[std::min<std::size_t>(cuts, t.cut_pauses.size() - 1)];
  // The window runs from the confirmation of the pairing, not from the last reconnection, so a
  // link lost later than that ends the loop.
  if (Clock::now() - ctx.confirmed_at > t.reconnect_window || stop_flag.load()) return GaveUp{};
  ++cuts;
  log::warn(kLog, "[nikon] post-pairing: coupure n°{} à {} ms après la confirmation ({}) → pause de {} ms puis reconnexion",
            cuts, ms_since(ctx.confirmed_at), error, pause.count());
  if (shutdown.wait_for(pause)) {
    log::info(kLog, "[nikon] post-pairing: arrêt demandé pendant la pause");
    return Stopped{};
  }
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto wait = t.attempt_waits[std::min<std::size_t>(attempt - 1, t.attempt_waits.size() - 1)];
    if (shutdown.wait_for(wait)) {
      log::info(kLog, "[nikon] post-pairing: arrêt demandé pendant la reconnexion");
      return Stopped{};
    }
    auto link = open_trusted_session(ctx.address, ctx.identity);
    if (link) {
      log::info(kLog, "[nikon] post-pairing: reconnexion {}/{} réussie à {} ms après la confirmation, reprise de la boucle",
                attempt, kAttempts, ms_since(ctx.confirmed_at));
      return std::move(*link);
    }
    log::warn(kLog, "[nikon] post-pairing: reconnexion {}/{} échouée : {}", attempt, kAttempts, link.error().message);
  }
  return GaveUp{};
}

// Body of the loop's thread: runs the event loop on one link after another until a stop, an abort
// or an error without reconnection, then cleans up the shared state and tells the interface.
void loop_body(LoopContext cx, PtpipTransport first, std::optional<ReconnectContext> reconnect,
               std::shared_ptr<StopSignal> shutdown) {
  std::optional<PtpipTransport> link(std::move(first));
  // Ties the link to the task's abort, so that teardown_event_loop can break a blocked exchange.
  // Each replacement link needs the same call, or an abort would not reach it.
  link->attach_abort(cx.task->abort);
  unsigned cuts = 0;
  std::optional<std::string> error;
  for (;;) {
    auto r = run_event_loop(cx, *link, *shutdown);
    if (r) break;
    error = r.error();
    // Without a reconnection context the first error is final.
    if (!reconnect || cx.aborted()) break;
    auto next = reconnect_after_cut(*reconnect, cuts, *error, *cx.stop_flag, *shutdown);
    if (auto* fresh = std::get_if<PtpipTransport>(&next)) {
      link.reset();
      link.emplace(std::move(*fresh));
      link->attach_abort(cx.task->abort);
      error.reset();
      continue;
    }
    // A stop during the pauses is what the user asked for, so the error of the cut is dropped and
    // no error event goes out.
    if (std::holds_alternative<Stopped>(next)) error.reset();
    break;
  }
  // After an abort, nikon_disconnect finishes the buffer and sends the ended event itself. Doing
  // it here too would report the end twice.
  if (!cx.aborted()) {
    {
      std::lock_guard lk(cx.state->mutex);
      auto& f = cx.state->fields;
      // Only this loop's own handle: a loop started meanwhile keeps its own.
      if (f.event_loop && f.event_loop->task == cx.task) {
        f.event_loop.reset();
        f.camera_name.reset();
      }
    }
    buffer_finish(*cx.state, [&cx](std::string_view e, const OrderedJson& p) { cx.emit(e, p); });
    if (error) {
      log::warn(kLog, "[nikon event loop] terminated: {}", *error);
      cx.emit("nikon-event-loop-error", OrderedJson(*error));
    } else {
      log::info(kLog, "[nikon event loop] exited cleanly");
    }
    cx.emit("nikon-event-loop-ended", OrderedJson(nullptr));
  }
  // The transport goes before the task is marked finished, so whoever waits on the task finds the
  // link already released.
  link.reset();
  cx.task->mark_finished();
}

}  // namespace

// One set of timings for the whole program, returned by reference and read without a lock. Change
// a value before any loop starts.
LoopTimings& loop_timings() {
  static LoopTimings t;
  return t;
}

// An aborted loop goes silent: what it still sends while unwinding is dropped here.
void LoopContext::emit(std::string_view event, const OrderedJson& payload) const {
  if (aborted()) return;
  app.emit(event, payload);
}

// Sends CloseSession as a courtesy: no outcome reaches the caller, because the transport is
// dropped next in any case. Without a limit the call waits as long as op_no_data does; with one,
// running out of time is not even logged.
void graceful_close(PtpipTransport& link, std::uint32_t txn, std::optional<std::chrono::milliseconds> limit) {
  ptpip::OperationRequest req;
  req.opcode = op::kCloseSession;
  req.data_phase = 1;
  req.transaction_id = txn;
  req.params = {1};
  auto r = limit ? link.op_no_data_within(req, *limit) : link.op_no_data(req);
  if (!r) {
    if (r.error().limit_reached) return;
    log::warn(kLog, "[nikon] CloseSession transport error: {} (ignoring)", r.error().text());
  } else if (r->code == ptpip::kResponseOk) {
    log::info(kLog, "[nikon] CloseSession OK");
  } else {
    log::warn(kLog, "[nikon] CloseSession rc=0x{:04X} (ignoring, dropping transport)", r->code);
  }
}

// Serves one link until it ends. An empty result means a requested stop; an error text means the
// link is lost or the card could not be listed, and loop_body may then reconnect and call this
// again, with a new listing.
std::expected<void, std::string> run_event_loop(LoopContext& cx, PtpipTransport& link, StopSignal& shutdown) {
  log::info(kLog, "[nikon] event loop started for camera '{}'", link.camera_name());
  // The listing, the recovery, the drains and the closing request share this counter, so their
  // transaction numbers follow one another. It restarts for each link.
  transfer::TxnCounter txn{1000};

  // The objects already on the card: handed over later, they go to the buffer.
  std::vector<std::uint32_t> handles;
  {
    ptpip::OperationRequest req;
    req.opcode = op::kGetObjectHandles;
    req.data_phase = 3;
    req.transaction_id = txn.take();
    req.params = {0xFFFFFFFF, 0, 0};
    std::optional<transfer::Error> failure;
    auto r = link.op_with_data_in(req);
    if (!r) {
      failure = transfer::Error::from(r.error());
    } else if (r->response.code != ptpip::kResponseOk) {
      // An accepted answer without data is an empty card, not a failure: handles stays empty.
      failure = transfer::Error::rejected(op::kGetObjectHandles, r->response.code);
    } else if (!r->data.empty()) {
      auto list = transfer::parse_u32_array(r->data);
      if (list) handles = std::move(*list);
      else failure = list.error();
    }
    if (failure)
      return std::unexpected(fmt::format("Impossible de lister le contenu de la carte ({}). Reconnecte la caméra.",
                                         failure->text()));
  }
  std::set<std::uint32_t> snapshot(handles.begin(), handles.end());
  log::info(kLog,
            "[nikon] snapshot: {} pre-existing object(s) on card — handles dispensed by NIKON_AdvancedTransfer that "
            "match this set will be ack'd-without-download",
            snapshot.size());

  if (auto folder = buffer_dir(cx.app)) {
    // Read before note_handle below overwrites it. In the other order no handle would be above the
    // stored one and the estimate would always be 0.
    auto last = buffer::last_handle(*folder, link.camera_name());
    std::optional<std::uint64_t> estimate;
    // Counts the handles above the last one noted: with 5 noted and 3, 5, 8, 9 on the card, the
    // estimate is 2. With nothing noted it stays absent, which also clears an estimate left by an
    // earlier link.
    if (last) estimate = static_cast<std::uint64_t>(std::count_if(snapshot.begin(), snapshot.end(),
                                                                  [&](std::uint32_t h) { return h > *last; }));
    log::info(kLog, "[nikon] tampon — file estimée : {} photo(s)", debug_count(estimate));
    {
      std::lock_guard lk(cx.state->mutex);
      cx.state->fields.buffer_expected = estimate;
    }
    if (!snapshot.empty()) {
      // The set is ordered, so rbegin is the highest handle; the next connection counts from it.
      if (auto n = buffer::note_handle(*folder, link.camera_name(), *snapshot.rbegin()); !n)
        log::warn(kLog, "[nikon] tampon — dernier handle non retenu : {}", n.error());
    }
  }

  // What a stop left of this camera's downloads, before it hands anything over.
  recover_downloads(cx, link, txn, snapshot);
  // Drains once before waiting, since objects may be ready already with no event still to come for
  // them.
  drain_advanced_transfer(cx, link, txn, snapshot);

  for (;;) {
    auto w = link.next_event_or_stop(shutdown);
    switch (w.kind) {
      case EventWait::Kind::Stop:
        log::info(kLog, "[nikon] event loop shutdown — sending CloseSession");
        // No limit here: if the camera does not answer, the abort in teardown_event_loop ends the
        // wait.
        graceful_close(link, txn.take(), std::nullopt);
        return {};
      case EventWait::Kind::Error: {
        std::string text = "capture transport: " + w.error.text();
        // The link has just failed, so the closing request gets a limit and cannot hold back the
        // reconnection.
        graceful_close(link, txn.take(), loop_timings().close_limit);
        return std::unexpected(text);
      }
      case EventWait::Kind::Event:
        break;
    }
    const auto& ev = w.event;
    std::uint32_t first = ev.params.empty() ? 0 : ev.params.front();
    switch (ev.code) {
      case op::kObjectAdded:
        log::debug(kLog,
                   "[nikon] ObjectAdded handle={} received (used only as wake-up; actual handle comes from "
                   "AdvancedTransfer)",
                   first);
        drain_advanced_transfer(cx, link, txn, snapshot);
        break;
      case op::kDevicePropChanged:
        // The first parameter is cut to its low 16 bits: 0x00015007 is sent as 0x5007, that is
        // 20487. An event without parameters gives 0.
        cx.emit("nikon-property-changed", OrderedJson(static_cast<std::uint16_t>(first & 0xFFFF)));
        break;
      case op::kCaptureComplete:
        cx.emit("nikon-capture-complete", OrderedJson(ev.transaction_id));
        break;
      default:
        log::info(kLog, "[nikon event] vendor 0x{:04X} (unclassified, params=[{}])", ev.code, fmt::join(ev.params, ", "));
        break;
    }
  }
}

// Prepares the folders, publishes the loop in the state, then starts its thread. A missing upload
// folder fails before the state is touched.
Status spawn_event_loop(PtpipTransport transport, App& app, std::optional<ReconnectContext> context,
                        std::shared_ptr<NikonState> state) {
  auto upload = upload_dir(app);
  if (!upload) return fail(upload.error());
  if (auto c = capture::clean_upload_directory(app, *upload); !c)
    log::warn(kLog, "[nikon] upload/ cleanup non-fatal: {}", c.error());
  clean_own_photo_folders(app, *upload);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto shutdown = std::make_shared<StopSignal>();
  auto task = std::make_shared<LoopTask>();
  {
    std::lock_guard lk(state->mutex);
    // The name is taken here because the transport is moved into the thread below.
    state->fields.camera_name = transport.camera_name();
    state->fields.event_loop = EventLoop(stop_flag, task, shutdown);  // an older handle signals its loop
  }
  LoopContext cx{app, state, stop_flag, *upload, task};
  // The thread keeps its own reference to the task, as cx is moved away into loop_body and the
  // handler below still has to mark the task finished.
  task->thread = std::thread([cx = std::move(cx), link = std::move(transport), context = std::move(context), shutdown,
                              task]() mutable {
    // An exception leaving a thread's function ends the program. Marking the task finished spares
    // teardown_event_loop its full wait.
    try {
      loop_body(std::move(cx), std::move(link), std::move(context), std::move(shutdown));
    } catch (const std::exception& e) {
      log::report_fatal("nikon event loop", e.what());
      task->mark_finished();
    }
  });
  state->remember(task);
  return {};
}

// Asks the loop to stop and waits for it. False means that it ended by itself and did its own
// cleanup; true means that it was aborted and the caller must finish in its place.
bool teardown_event_loop(EventLoop loop) {
  // The flag is set before the signal, so a loop woken by the signal already sees it.
  loop.stop_flag->store(true);
  loop.shutdown->fire();
  if (loop.task->wait_finished(loop_timings().teardown_wait)) return false;
  loop.task->abort->abort();
  log::warn(kLog, "[nikon] event loop didn't stop gracefully within 2s — aborted (transport dropped, sockets closed)");
  return true;
}

OrderedJson nikon_status(NikonState& state) {
  std::lock_guard lk(state.mutex);
  const auto& f = state.fields;
  OrderedJson j;
  j["pending"] = f.pending.has_value();
  // A transport held without a loop also counts as connected; its name then comes before the
  // stored one.
  j["connected"] = f.event_loop.has_value() || f.transport.has_value();
  j["eventLoopRunning"] = f.event_loop.has_value();
  if (f.transport) j["cameraName"] = f.transport->camera_name();
  else if (f.camera_name) j["cameraName"] = *f.camera_name;
  else j["cameraName"] = nullptr;
  return j;
}

// Clears the link's state under the lock, then stops the loop outside it. loop_body takes the same
// mutex while ending, so holding it here would make every teardown run out its wait and abort.
void nikon_disconnect(App& app, NikonState& state) {
  std::optional<EventLoop> loop;
  {
    std::lock_guard lk(state.mutex);
    auto& f = state.fields;
    f.pending_meta.reset();
    f.session_id.reset();
    f.patient_id.reset();
    f.camera_name.reset();
    f.transport.reset();
    f.pending.reset();
    loop = std::move(f.event_loop);
    // A moved-from optional still holds a value, so it must be reset for the state to show no
    // loop.
    f.event_loop.reset();
  }
  if (!loop) return;
  if (teardown_event_loop(std::move(*loop))) {
    buffer_finish(state, [&app](std::string_view e, const OrderedJson& p) { app.emit(e, p); });
    app.emit("nikon-event-loop-ended", OrderedJson(nullptr));
  }
  std::lock_guard lk(state.mutex);
  state.fields.buffer_expected.reset();
}

}  // namespace ostrel::nikon
