// The one link between the console and the audio layer. The player's thread
// spends its time in the console's Sleep between two polls of the keys; the
// audio layer has work that must run on that thread, never on the audio
// thread (collecting what the mixer has finished with, letting the output go
// inactive after a silence). So each playing device registers an idle task of
// its own while it lives, and Sleep runs every registered task once at the
// end of every pause, after the keys are pumped.
//
// Both sides meet only here: the console does not know the audio layer, and
// the audio layer does not know who sleeps. Tasks are registered, removed and
// run on the program's own thread only.
#pragma once

namespace bankplay::platform {

// A task owned by whoever registers it: the owner keeps the object, and the
// registration ends with the object at the latest. Registering or removing
// one task never touches another's registration.
class IdleTask {
public:
    using Run = void (*)(void* context);

    IdleTask(Run run, void* context) noexcept : run_(run), context_(context) {}
    ~IdleTask() { remove(); }
    IdleTask(const IdleTask&) = delete;
    IdleTask& operator=(const IdleTask&) = delete;

    // From now on the task runs at every idle; registering twice is once.
    void add() noexcept;
    // The task runs no more; a task not registered is left as it is.
    void remove() noexcept;
    bool registered() const noexcept { return registered_; }

private:
    friend void runIdleTask() noexcept;

    Run run_;
    void* context_;
    IdleTask* prev_ = nullptr;
    IdleTask* next_ = nullptr;
    bool registered_ = false;
};

// Runs every registered task once, in the order they were registered. A task
// may remove itself, or register or remove others, while it runs.
void runIdleTask() noexcept;

}  // namespace bankplay::platform
