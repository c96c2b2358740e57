// The one link between the console and the audio layer. The player's thread
// spends its time in the console's Sleep between two polls of the keys; the
// audio layer has work that must run on that thread, never on the audio
// thread (collecting what the mixer has finished with, letting the output go
// inactive after a silence). So the audio layer sets an idle task while a
// device plays, and Sleep runs it once at the end of every pause, after the
// keys are pumped.
//
// Both sides meet only here: the console does not know the audio layer, and
// the audio layer does not know who sleeps. Set, cleared and run on the
// program's own thread only.
#pragma once

namespace bankplay::platform {

using IdleTask = void (*)();

// One task at a time; null clears it.
void setIdleTask(IdleTask task);
// Runs the task, if one is set.
void runIdleTask();

}  // namespace bankplay::platform
