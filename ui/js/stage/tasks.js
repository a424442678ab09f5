// Tasks and the rail. This build has one task, always in front; parking tasks on the rail is not in it yet.
/** The task on the stage. */
export let front = { id: 1, busy: false };
/** Every live task by number. */
export const tasks = new Map([[front.id, front]]);

/** Lays out the task views (one task in this build). */
export function layoutTasks() {}
/** Draws the rail of parked tasks (none in this build). */
export function renderRail() {}
/** Brings back the tasks parked in the previous run (none are kept in this build). */
export async function restoreParked() {}
