#pragma once
// A running application with MIDI over the in-memory port layer: the real dispatcher and runtime, a desktop
// shell that records events by window, and a consent gate that answers as the test scripts it.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/midi/setup.hpp"
#include "app/midi/tests/fake_port_layer.hpp"

namespace brelin::testing {

// The person's answers to MIDI approval cards: yes unless the test queued a no; every question is kept.
class ScriptedApproval {
  public:
    struct Asked {
        ApprovalAsker asker;
        bool sysex = false;
    };

    MidiApproval approval() {
        return [this](ApprovalAsker asker, SysOp op) -> asio::awaitable<bool> {
            bool answer = true;
            {
                std::lock_guard lock(mutex_);
                asked_.push_back({asker, std::get<sysop::MidiAccess>(op).sysex});
                if (!answers_.empty()) {
                    answer = answers_.front();
                    answers_.pop_front();
                }
            }
            co_return answer;
        };
    }
    void answer_next(bool allowed) {
        std::lock_guard lock(mutex_);
        answers_.push_back(allowed);
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::mutex mutex_;
    std::deque<bool> answers_;
    std::vector<Asked> asked_;
};

// Waits up to five seconds for `done`, checking every millisecond.
template <typename Fn>
bool eventually(Fn done) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

inline asio::awaitable<void> relay(std::shared_ptr<Midi> midi, MidiCaller caller, std::string method,
                                   Json args, std::shared_ptr<std::promise<MidiAnswer>> answered) {
    MidiAnswer answer = co_await midi->handle_call(std::move(caller), std::move(method), std::move(args));
    answered->set_value(std::move(answer));
}

class MidiApp {
  public:
    // Over the fake layer, or over `real` when given.
    explicit MidiApp(std::chrono::nanoseconds watch_period = std::chrono::milliseconds(1500),
                     std::shared_ptr<MidiPortLayer> real = nullptr) {
        MidiServices services = midi_services(*turns.app.state);
        services.layer = real ? std::move(real) : layer;
        services.approve = approvals.approval();
        services.watch_period = watch_period;
        install_midi(*turns.app.state, std::move(services));
    }

    Midi& midi() { return *turns.app.state->services.midi; }

    // The app page of `task` whose frame calls, registered at its first use.
    std::string page_of(std::uint64_t task) {
        std::string& page = pages[task];
        if (page.empty()) page = turns.app.state->widget_pages.register_widget_page(task, "<p>music</p>");
        return page;
    }

    // midi_call from a frame of `task` (its page unless another is given), waiting for its answer.
    IpcAnswer call(std::uint64_t task, std::string client, std::string method,
                   OrderedJson args = OrderedJson::object(), std::optional<std::string> page = std::nullopt) {
        return turns.call_and_wait("midi_call", {{"task", task},
                                                 {"page", page ? *page : page_of(task)},
                                                 {"client", std::move(client)},
                                                 {"method", std::move(method)},
                                                 {"args", std::move(args)}});
    }
    // The answer's value or its error text, for tables of cases.
    std::string outcome(std::uint64_t task, std::string client, std::string method,
                        OrderedJson args = OrderedJson::object()) {
        IpcAnswer answer = call(task, std::move(client), std::move(method), std::move(args));
        return answer ? *answer : "error: " + answer.error();
    }

    // A call of a desktop widget's client, straight to the MIDI state (its desktop-widget command comes
    // later); its value as JSON text or "error: " and the text.
    std::string widget_call(std::string window, std::string method,
                            OrderedJson args = OrderedJson::object()) {
        auto answered = std::make_shared<std::promise<MidiAnswer>>();
        MidiCaller caller{"dw:" + window, window, 0, "dw:" + window};
        turns.runtime->spawn(relay(turns.app.state->services.midi, std::move(caller), std::move(method),
                                   Json::parse(to_json_text(args)), answered));
        auto future = answered->get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return "error: no answer in time";
        MidiAnswer answer = future.get();
        return answer ? to_json_text(*answer) : "error: " + answer.error();
    }

    // The "midi://event" messages a window received, in order.
    std::vector<PageEvent> midi_events(std::string_view window = "main") {
        std::vector<PageEvent> found;
        for (PageEvent& event : turns.desktop->named("midi://event"))
            if (event.window == window) found.push_back(std::move(event));
        return found;
    }

    std::map<std::uint64_t, std::string> pages;
    // Declared first so they outlive the runtime's tasks.
    ScriptedApproval approvals;
    std::shared_ptr<FakePortLayer> layer = std::make_shared<FakePortLayer>();
    TurnApp turns;
};

}  // namespace brelin::testing
