#include "app/tools/exec/pptx.hpp"

#include <quickjs.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/exec/fs.hpp"
#include "app/tools/exec/pptx_library.hpp"
#include "app/tools/exec/vfiles.hpp"

namespace brelin {
namespace {

// What the engine lacks of a browser: the library only needs timers (run at once, as microtasks), `self` and
// a silent console.
constexpr std::string_view kPrelude = R"js(var self = globalThis;
(function () {
  var nextTimer = 1;
  var cleared = {};
  globalThis.setTimeout = function (fn, delay) {
    var id = nextTimer++;
    var args = Array.prototype.slice.call(arguments, 2);
    Promise.resolve().then(function () {
      if (!cleared[id]) fn.apply(undefined, args);
    });
    return id;
  };
  globalThis.clearTimeout = function (id) { cleared[id] = true; };
  globalThis.setImmediate = function (fn) { return globalThis.setTimeout(fn, 0); };
  globalThis.setInterval = function () { return 0; };
  globalThis.clearInterval = function () {};
  var quiet = function () {};
  globalThis.console = { log: quiet, info: quiet, warn: quiet, error: quiet, debug: quiet };
})();)js";

// The model's script goes verbatim between these two: the body of an async function given the ready `pptx`.
constexpr std::string_view kWrapperHead = R"js(globalThis.__out = null;
globalThis.__err = null;
globalThis.__pptx = new PptxGenJS();
(async function (pptx) {
)js";
constexpr std::string_view kWrapperTail = R"js(
})(globalThis.__pptx).then(function () {
  return globalThis.__pptx.write({ outputType: 'base64' });
}).then(function (data) {
  globalThis.__out = data;
}, function (e) {
  globalThis.__err = String(e && e.message || e);
});
)js";

std::atomic<std::size_t> engines_running{0};

struct Watch {
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* cancelled;

    bool expired() const {
        return std::chrono::steady_clock::now() > deadline || (cancelled && cancelled->load());
    }
};

int interrupt_when_expired(JSRuntime*, void* opaque) {
    return static_cast<const Watch*>(opaque)->expired() ? 1 : 0;
}

// One engine, made, used and freed on the calling thread (QuickJS measures its stack from where the runtime
// was made).
class Engine {
  public:
    Engine() { ++engines_running; }
    ~Engine() {
        if (ctx_) JS_FreeContext(ctx_);
        if (rt_) JS_FreeRuntime(rt_);
        --engines_running;
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::expected<void, std::string> start(std::size_t memory, Watch* watch) {
        rt_ = JS_NewRuntime();
        if (!rt_) return std::unexpected(std::string("out of memory"));
        JS_SetMemoryLimit(rt_, memory);
        JS_SetCanBlock(rt_, 0);
        JS_SetInterruptHandler(rt_, interrupt_when_expired, watch);
        ctx_ = JS_NewContext(rt_);
        if (!ctx_) return std::unexpected(std::string("out of memory"));
        return {};
    }

    // Evaluates `text` (NUL-terminated) as a global script; the failure's text on an exception.
    std::expected<void, std::string> eval(const std::string& text, const char* file) {
        JSValue result = JS_Eval(ctx_, text.c_str(), text.size(), file, JS_EVAL_TYPE_GLOBAL);
        if (JS_IsException(result)) return std::unexpected(exception_text());
        JS_FreeValue(ctx_, result);
        return {};
    }

    // Runs pending jobs until none is left, one fails, or the time is up.
    void run_jobs(const Watch& watch) {
        JSContext* job_ctx = nullptr;
        while (!watch.expired()) {
            const int ran = JS_ExecutePendingJob(rt_, &job_ctx);
            if (ran <= 0) {
                if (ran < 0) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
                break;
            }
        }
    }

    // A global's value when it is a text.
    std::optional<std::string> global_text(const char* name) {
        JSValue global = JS_GetGlobalObject(ctx_);
        JSValue value = JS_GetPropertyStr(ctx_, global, name);
        JS_FreeValue(ctx_, global);
        std::optional<std::string> text;
        if (JS_IsString(value)) text = to_text(value);
        JS_FreeValue(ctx_, value);
        return text;
    }

  private:
    std::optional<std::string> to_text(JSValueConst value) {
        std::size_t size = 0;
        const char* chars = JS_ToCStringLen(ctx_, &size, value);
        if (!chars) {
            JS_FreeValue(ctx_, JS_GetException(ctx_));
            return std::nullopt;
        }
        std::string text(chars, size);
        JS_FreeCString(ctx_, chars);
        return text;
    }

    // The thrown value as a text: an error's message ("unknown error" without one), a thrown text itself, and
    // for anything else (a number, an object, nothing) what usually stands behind it.
    std::string exception_text() {
        JSValue thrown = JS_GetException(ctx_);
        std::optional<std::string> text;
        if (JS_IsError(ctx_, thrown)) {
            JSValue message = JS_GetPropertyStr(ctx_, thrown, "message");
            if (JS_IsException(message))
                JS_FreeValue(ctx_, JS_GetException(ctx_));
            else if (!JS_IsUndefined(message) && !JS_IsNull(message))
                text = to_text(message);
            else
                text = "unknown error";
            JS_FreeValue(ctx_, message);
        } else if (JS_IsString(thrown)) {
            text = to_text(thrown);
        }
        JS_FreeValue(ctx_, thrown);
        return text.value_or("interrupted or out of memory");
    }

    JSRuntime* rt_ = nullptr;
    JSContext* ctx_ = nullptr;
};

const std::string& engine_text(std::optional<std::string_view> library) {
    static const std::string embedded = std::string(kPrelude) + "\n" + std::string(embedded_pptxgenjs());
    if (!library) return embedded;
    thread_local std::string other;
    other = std::string(kPrelude) + "\n" + std::string(*library);
    return other;
}

// The engines' turns: a channel with room for kPresentationEngines tokens. Sending one takes a turn (waiting,
// in order, while the room is full; a cancelled waiter leaves the queue); receiving one gives it back.
using TurnChannel =
    asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                                 void(asio::error_code, bool)>;

TurnChannel& engine_turns() {
    static TurnChannel turns(asio::system_executor(), kPresentationEngines);
    return turns;
}

// A turn held until the work that holds it is done; copies share it (the pool takes copyable work).
class EngineTurn {
  public:
    static asio::awaitable<std::shared_ptr<EngineTurn>> take() {
        co_await engine_turns().async_send(asio::error_code{}, true, asio::use_awaitable);
        co_return std::shared_ptr<EngineTurn>(new EngineTurn);
    }
    ~EngineTurn() { release(); }
    void release() {
        if (!std::exchange(held_, false)) return;
        engine_turns().try_receive([](asio::error_code, bool) {});
    }

  private:
    EngineTurn() = default;
    bool held_ = true;
};

// Sets the flag when the awaiting side goes away (finished, failed or cancelled): an engine still running for
// it stops at its next interrupt check.
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { flag->store(true); }
};

}  // namespace

std::size_t presentation_engines_running() {
    return engines_running.load();
}

std::expected<std::string, std::string> run_presentation_script(std::string_view script,
                                                                const PresentationLimits& limits) {
    if (script.size() > kPresentationScriptLimit)
        return std::unexpected(std::string("The script is too large."));
    Watch watch{std::chrono::steady_clock::now() + limits.time, limits.cancelled};
    Engine engine;
    if (auto started = engine.start(limits.memory, &watch); !started)
        return std::unexpected("Presentation engine failed to load: " + started.error());
    if (auto loaded = engine.eval(engine_text(limits.library), "pptxgen.bundle.js"); !loaded)
        return std::unexpected("Presentation engine failed to load: " + loaded.error());

    std::string wrapper;
    wrapper.reserve(kWrapperHead.size() + script.size() + kWrapperTail.size());
    wrapper.append(kWrapperHead).append(script).append(kWrapperTail);
    if (auto ran = engine.eval(wrapper, "script.js"); !ran)
        return std::unexpected("Script error: " + ran.error());
    // The script's synchronous part ran past the deadline: the engine stopped it inside the async function,
    // which turned that into a rejection no job will be given the time to see.
    if (watch.expired()) return std::unexpected(std::string("Script error: interrupted"));

    engine.run_jobs(watch);
    if (std::optional<std::string> error = engine.global_text("__err"))
        return std::unexpected("Script error: " + *error);
    if (std::optional<std::string> out = engine.global_text("__out")) return decode_base64_content(*out);
    if (watch.expired()) return std::unexpected(std::string("The script took longer than 30 seconds."));
    return std::unexpected(std::string("The script did not finish (a promise never settled)."));
}

asio::awaitable<std::expected<Json, std::string>> create_presentation(AppState& state,
                                                                      const sysop::CreatePresentation& op,
                                                                      PresentationLimits limits) {
    StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
    std::shared_ptr<EngineTurn> turn = co_await EngineTurn::take();
    limits.cancelled = stop.flag.get();
    auto work = [script = op.script, limits, flag = stop.flag, turn] {
        auto bytes = run_presentation_script(script, limits);
        turn->release();
        return bytes;
    };
    turn.reset();
    std::expected<std::string, std::string> bytes =
        co_await run_blocking_work(state.services, std::move(work));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));

    sysop::VfileSave save;
    save.name = op.name;
    save.content = base64_text(*bytes);
    save.base64 = true;
    save.description = op.description;
    save.tags = op.tags;
    save.source = "generated by the assistant";
    Store& store = *state.store;
    // A named job: g++ 12 destroys a lambda with moved-in captures twice when it is a temporary of co_await.
    auto save_job = [&store, save = std::move(save)] { return run_vfile_op(store, save); };
    auto saved = co_await run_blocking_work(state.services, std::move(save_job));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    (*saved)["note"] = "Open it with vfile_open or copy it out with vfile_export.";
    co_return std::move(*saved);
}

}  // namespace brelin
