#pragma once
// Stopping a task of the page: the step that cancel, close_task and new_conversation share, and the removal
// of a task's state.
//
// Thread-safe. Each lock is taken alone, briefly; nothing here waits for the turn to stop.

#include <cstdint>
#include <map>
#include <memory>

#include "app/state/state.hpp"

namespace brelin {

// Aborts the task's running turn at its next wait (its clean-up still runs and writes the turn's row),
// settles its pending approvals as refused ("approval://clear", also when there are none) and withdraws its
// choices and reviews, whose waiters wake with no answer. Makes the task's state when it is not known yet.
void cancel_task(AppState& state, std::uint64_t task);

// Takes the task's state out of AppState; none when there was none. It ends when its last holder lets go.
std::shared_ptr<TaskState> remove_task_state(AppState& state, std::uint64_t task);

// The host page's tasks after its web process ended, as at a restart: each is cancelled and its state, app
// pages, session grants and MIDI clients go; the new page counts its tasks from 1 again. The tasks of
// desktop widgets and app windows stay. Answers the conversations of those tasks that no turn held, by task
// number, for the new page's tasks to go on with.
std::map<std::uint64_t, Conversation> forget_host_page_tasks(AppState& state);

}  // namespace brelin
