#include "platform/linux/idle.h"

namespace bankplay::platform {

namespace {

// The registered tasks, oldest first. The list is the link itself: its nodes
// belong to their owners, so registering allocates nothing.
IdleTask* g_first = nullptr;
IdleTask* g_last = nullptr;
// The task to run after the one running now, kept right when tasks are
// removed while the list is walked.
IdleTask* g_nextToRun = nullptr;

}  // namespace

void IdleTask::add() noexcept {
    if (registered_) return;
    prev_ = g_last;
    next_ = nullptr;
    if (g_last != nullptr) {
        g_last->next_ = this;
    } else {
        g_first = this;
    }
    g_last = this;
    registered_ = true;
}

void IdleTask::remove() noexcept {
    if (!registered_) return;
    if (g_nextToRun == this) g_nextToRun = next_;
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        g_first = next_;
    }
    if (next_ != nullptr) {
        next_->prev_ = prev_;
    } else {
        g_last = prev_;
    }
    prev_ = nullptr;
    next_ = nullptr;
    registered_ = false;
}

void runIdleTask() noexcept {
    IdleTask* task = g_first;
    while (task != nullptr) {
        g_nextToRun = task->next_;
        task->run_(task->context_);
        task = g_nextToRun;
    }
    g_nextToRun = nullptr;
}

}  // namespace bankplay::platform
