/*
 * Runs plain tasks and cancellable jobs on an asio thread pool and keeps a table of the pending
 * jobs, each identifier mapped to a shared token and a count. A stored table is never modified: a
 * change copies it, edits the copy and swaps the pointer in, so readers work on a snapshot without
 * holding the lock. Posting a job registers it before queuing it, and a guard inside the queued
 * handler releases the entry when the job ends. Cancelling only raises a flag, which the job has
 * to check for itself.
 */
#include "osr/util/workers.hpp"

#include "osr/util/log.hpp"
#include "osr/util/spin_lock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace osr::util {

namespace {

unsigned hardware_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

} // namespace

struct thread_pool_workers::impl
{
    using entry = std::pair<cancellation_token, std::size_t>;
    using table = std::map<uuid_for<work_tag>, entry>;

    explicit impl(unsigned threads) : pool(threads == 0 ? 1 : threads) {}

    std::shared_ptr<const table> snapshot() const
    {
        std::lock_guard guard(lock);
        return current;
    }

    // Compare and retry: the new table is built outside the lock and stored
    // only if nobody replaced the one it was built from.
    template <class Change> std::shared_ptr<const table> update(Change change)
    {
        // If two threads start from the same table, the second to lock finds `current` changed and
        // rebuilds from the newer one, so neither change is lost. `change` may therefore run
        // several times and must act only on the table it is given.
        for (;;) {
            std::shared_ptr<const table> old = snapshot();
            auto next = std::make_shared<table>(*old);
            change(*next);
            std::shared_ptr<const table> stored = next;
            {
                std::lock_guard guard(lock);
                // Comparing pointers is enough: `old` keeps its table alive, so no new table can
                // reuse that address.
                if (current == old) {
                    current.swap(stored);
                    // `stored` now holds the old box, released outside the lock.
                    return next;
                }
            }
        }
    }

    void finish(uuid_for<work_tag> id)
    {
        update([&](table& t) {
            auto it = t.find(id);
            if (it == t.end()) {
                return;
            }
            // Two jobs posted under one identifier count 2: the first to finish sets 1, the second
            // erases the entry, and a later post starts with a fresh token.
            if (it->second.second <= 1) {
                util::logger()->trace("erasing {}", uuid_to_string(id));
                t.erase(it);
            } else {
                util::logger()->trace("setting {} to {}", uuid_to_string(id),
                                      it->second.second - 1);
                --it->second.second;
            }
        });
    }

    // Entries are released even when the job throws.
    struct finish_guard
    {
        impl* self;
        uuid_for<work_tag> id;
        ~finish_guard() { self->finish(id); }
    };

    boost::asio::thread_pool pool;
    mutable spin_lock lock;
    // Never null, so a snapshot can be dereferenced unchecked.
    std::shared_ptr<const table> current = std::make_shared<const table>();
};

thread_pool_workers::thread_pool_workers() : thread_pool_workers(hardware_threads())
{
}

thread_pool_workers::thread_pool_workers(unsigned threads) : impl_(std::make_unique<impl>(threads))
{
}

thread_pool_workers::~thread_pool_workers()
{
    // The pool's own destructor would stop it and drop queued work: wait first.
    join();
}

void thread_pool_workers::post(std::function<void()> task)
{
    boost::asio::post(impl_->pool, [task = std::move(task)] {
        if (!task) {
            util::logger()->error("empty task posted to the worker pool");
            return;
        }
        try {
            task();
        } catch (const std::exception& e) {
            util::logger()->error("uncaught exception in worker task: {}", e.what());
        } catch (...) {
            util::logger()->error("uncaught exception in worker task");
        }
    });
}

void thread_pool_workers::post(uuid_for<work_tag> id, std::function<void(cancellation_token)> job)
{
    auto stored = impl_->update([&](impl::table& t) {
        // An identifier still pending keeps its token, so a job posted after a cancel starts with
        // the flag already raised.
        auto [it, inserted] = t.try_emplace(id, cancellation_token{}, 0);
        ++it->second.second;
    });
    // Read from the table this call stored, where the identifier is certain to be present whatever
    // other threads have replaced since.
    cancellation_token token = stored->at(id).first;
    impl* self = impl_.get();
    boost::asio::post(self->pool, [self, id, token, job = std::move(job)] {
        // Built before the empty check and the try block, so every way out releases the entry,
        // after any failure is logged.
        impl::finish_guard guard{self, id};
        if (!job) {
            util::logger()->error("empty job {} posted to the worker pool", uuid_to_string(id));
            return;
        }
        try {
            job(token);
        } catch (const job_cancelled& e) {
            util::logger()->info("job {} cancelled: {}", uuid_to_string(id), e.what());
        } catch (const std::exception& e) {
            util::logger()->error("uncaught exception in job {}: {}", uuid_to_string(id), e.what());
        } catch (...) {
            util::logger()->error("uncaught exception in job {}", uuid_to_string(id));
        }
    });
}

void thread_pool_workers::cancel(uuid_for<work_tag> id)
{
    // Holding the snapshot keeps the iterator valid while other threads replace the table; the
    // flag is shared by all copies of the token.
    const auto t = impl_->snapshot();
    if (auto it = t->find(id); it != t->end()) {
        it->second.first.cancel();
    }
}

void thread_pool_workers::cancel_all()
{
    const auto t = impl_->snapshot();
    for (const auto& [id, e] : *t) {
        e.first.cancel();
    }
}

bool thread_pool_workers::has_cancellable_work() const
{
    return !impl_->snapshot()->empty();
}

void thread_pool_workers::join()
{
    impl_->pool.join();
}

} // namespace osr::util
