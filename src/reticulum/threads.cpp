// tessera's threads, the timer and the workers; the plan is in threads.hpp.
#include "threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>


namespace tessera::rns {
namespace {

std::atomic<unsigned long> main_thread{0};  // its ident, noted at import

// Py_IsFinalizing is public from Python 3.13; 3.12 names it _Py_IsFinalizing.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

class Timer {
public:
    // Made with the GIL held, which guards timer_: not a function-local
    // static, whose guard a second thread would wait on holding the GIL
    // while Thread.start() below waits for the GIL to start the thread. A
    // forked child, which has none of the parent's threads, makes its own.
    static Timer& get() {
        if (timer_ && timer_->pid_ == ::getpid()) return *timer_;
        auto* timer = timer_ = new Timer();  // kept for the process's lifetime, like its thread
        start_thread("tessera timer", [timer] { timer->run(); });
        return *timer;
    }

    void at(Clock::time_point when, std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            due_.emplace(when, std::move(job));
        }
        cv_.notify_one();
    }

private:
    static inline Timer* timer_ = nullptr;

    void run() {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                ReleasedGil released;
                std::unique_lock<std::mutex> lock(mutex_);
                while (due_.empty() || Clock::now() < due_.begin()->first) {
                    if (due_.empty()) {
                        cv_.wait(lock);
                    } else {
                        cv_.wait_until(lock, due_.begin()->first);
                    }
                }
                for (auto now = Clock::now(); !due_.empty() && due_.begin()->first <= now;) {
                    jobs.push_back(std::move(due_.begin()->second));
                    due_.erase(due_.begin());
                }
            }
            for (auto& job : jobs) run_reporting(job, "tessera: a timed job");
            jobs.clear();  // what the jobs hold goes with the GIL held
        }
    }

    const pid_t pid_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
};

class Workers {
public:
    // Workers free to run at once: idle ones and those whose job is young.
    static constexpr int kRunning = 4;
    // All workers, waiting ones included.
    static constexpr int kMost = 64;
    // A job running this long counts as waiting (for a handler, a window, ...).
    static constexpr auto kStuck = std::chrono::milliseconds(100);
    // A worker idle this long ends.
    static constexpr auto kIdle = std::chrono::seconds(5);

    // GIL held; made as Timer::get() is, for the same reasons.
    static Workers& get() {
        if (!workers_ || workers_->pid_ != ::getpid()) workers_ = new Workers();  // kept for the process's lifetime
        return *workers_;
    }

    void post(std::function<void()> job) {
        int start;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            start = reserve_locked();
        }
        cv_.notify_one();
        start_workers(start);
        schedule_look();
    }

private:
    struct Slot {
        bool busy = false;
        Clock::time_point since;  // when its job started
    };

    static inline Workers* workers_ = nullptr;

    // Under the mutex: how many more workers should start (they are counted
    // at once); while jobs still wait with no worker to take them, the
    // timer is to look again.
    int reserve_locked() {
        int waiting = static_cast<int>(jobs_.size()) - idle_ - starting_;
        if (waiting <= 0) return 0;
        auto now = Clock::now();
        int free = idle_ + starting_;
        for (const Slot& slot : slots_) {
            if (slot.busy && now - slot.since < kStuck) ++free;
        }
        int start = std::max(0, std::min({waiting, kRunning - free, kMost - threads_}));
        threads_ += start;
        starting_ += start;
        if (waiting > start && threads_ < kMost) look_wanted_ = true;
        return start;
    }

    // Starts `count` workers reserved by reserve_locked().
    void start_workers(int count) {
        for (int started = 0; started < count; ++started) {
            try {
                start_thread("tessera worker", [this] { run(); });
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                threads_ -= count - started;
                starting_ -= count - started;
                throw;
            }
        }
    }

    // The timer's look: jobs still waiting behind workers that may count as stuck by now.
    void look() {
        int start;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            look_wanted_ = false;
            start = reserve_locked();
        }
        start_workers(start);
        schedule_look();
    }

    void schedule_look() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!look_wanted_ || look_scheduled_) return;
            look_scheduled_ = true;
        }
        Timer::get().at(Clock::now() + kStuck, [this] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                look_scheduled_ = false;
            }
            look();
        });
    }

    void run() {
        std::list<Slot>::iterator slot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --starting_;
            slot = slots_.insert(slots_.end(), Slot{});
        }
        for (;;) {
            std::function<void()> job;
            {
                ReleasedGil released;
                std::unique_lock<std::mutex> lock(mutex_);
                slot->busy = false;
                ++idle_;
                bool got = cv_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    slots_.erase(slot);
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
                slot->busy = true;
                slot->since = Clock::now();
            }
            run_reporting(job, "tessera: a worker's job");
            job = nullptr;  // what it holds goes with the GIL held
        }
    }

    const pid_t pid_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<Slot> slots_;  // one per running worker
    int threads_ = 0;        // workers, those starting included
    int starting_ = 0;       // started, not yet running
    int idle_ = 0;           // waiting for a job
    bool look_wanted_ = false;     // jobs wait behind busy workers: the timer is to look again
    bool look_scheduled_ = false;  // the timer has that look
};

}  // namespace

// The exit rule (threads.hpp). A program that ends while a link still sends
// (a writer waiting for the window, an idle worker stopped as its link is
// freed) has such threads wake at finalization.
void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Once the interpreter finalizes, taking the GIL would end the thread: it
// parks without trying. One whose end finalization begins while it waits
// for the GIL is ended there by the forced unwind, caught here.
void restore_gil(PyThreadState* state) {
    if (finalizing() && PyThread_get_thread_ident() != main_thread.load()) park();
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park();
    }
}

void remember_main_thread() {
    main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
}

std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ReleasedGil release;
        lock.lock();
    }
    return lock;
}

void run_reporting(const std::function<void()>& work, const char* what) {
    try {
        work();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_SystemExit)) return;  // ends quietly, as threading has it
        e.discard_as_unraisable(what);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        nb::python_error().discard_as_unraisable(what);
    }
}

void start_thread(const char* name, nb::handle target) {
    nb::module_::import_("threading")
        .attr("Thread")(nb::arg("target") = target, nb::arg("name") = name, nb::arg("daemon") = true)
        .attr("start")();
}

void start_thread(const char* name, std::function<void()> body) {
    std::string what = std::string("tessera: ") + name;
    start_thread(name, nb::cpp_function([body = std::move(body), what] {
        parking_at_exit([&] { run_reporting(body, what.c_str()); });
    }));
}

void run_at(Clock::time_point when, std::function<void()> job) { Timer::get().at(when, std::move(job)); }

void run_on_worker(std::function<void()> job) {
    Workers& workers = Workers::get();
    workers.post(std::move(job));
}

}  // namespace tessera::rns
