#pragma once

// Hands a unit of work to the thread a QObject lives on. The caller learns at once whether the
// work was queued; the work runs later from that thread's event loop, and whatever it throws goes
// to an exception policy instead of unwinding into Qt's event dispatch.

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QtGlobal>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kzr::qt {

// Callers compare against zero, so the numbers are fixed.
enum class Post_result : int {
    posted = 0,
    null_target = 1,
    no_thread = 2,
    invoke_failed = 3,
    allocation_failed = 4,
};

struct Ignore_exceptions {
    void operator()(std::exception_ptr) const noexcept { }
};
inline constexpr Ignore_exceptions ignore_exceptions {};

namespace detail {

struct Qt_warning_reporter {
    void operator()(std::exception_ptr error) const noexcept
    {
        if (!error)
            return;
        try {
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& exception) {
                qWarning("kzr::qt::post: Queued target threw an exception: %s", exception.what());
            } catch (...) {
                qWarning("kzr::qt::post: Queued target threw an unknown exception.");
            }
        } catch (...) {
            // A failing message handler must not take the event loop down with it.
        }
    }
};
inline constexpr Qt_warning_reporter qt_warning_reporter {};

// A call of a member function on an object with decayed copies of its arguments, which the call
// sees as lvalues.
template <typename T, typename Member, typename... Arguments> class Member_task {
public:
    template <typename... Given>
    Member_task(T* object, Member member, Given&&... arguments)
        : m_object(object)
        , m_member(member)
        , m_arguments(std::forward<Given>(arguments)...)
    {
    }

    void operator()()
    {
        std::apply(
            [this](Arguments&... arguments) { std::invoke(m_member, m_object, arguments...); },
            m_arguments);
    }

private:
    T* m_object;
    Member m_member;
    std::tuple<Arguments...> m_arguments;
};

template <typename Task, typename Policy> class Post_operation {
public:
    Post_operation(std::unique_ptr<Task> task, Policy const& policy)
        : m_task(std::move(task))
        , m_policy(policy)
    {
    }

    void execute() noexcept
    {
        try {
            (*m_task)();
        } catch (...) {
            try {
                m_policy(std::current_exception());
            } catch (...) {
                // A policy that throws has nowhere to go but the event dispatch; stop it here.
            }
        }
    }

private:
    std::unique_ptr<Task> m_task;
    Policy m_policy;
};

// What Qt queues: it owns the operation, runs it once, and frees it with itself, also when Qt
// drops the call because the target went away.
template <typename Operation> class Queued_call {
public:
    explicit Queued_call(std::unique_ptr<Operation> operation) noexcept
        : m_operation(std::move(operation))
    {
    }

    void operator()() { m_operation->execute(); }

private:
    std::unique_ptr<Operation> m_operation;
};

template <typename Policy>
concept Exception_policy =
    std::copy_constructible<Policy> && std::invocable<Policy const&, std::exception_ptr>;

template <typename Task, typename Policy, typename... Arguments>
Post_result post_impl(QObject* target, Policy const& policy, Arguments&&... arguments)
{
    if (!target)
        return Post_result::null_target;
    try {
        if (!target->thread())
            return Post_result::no_thread;
    } catch (...) {
        return Post_result::invoke_failed;
    }

    std::unique_ptr<Task> task;
    try {
        task = std::make_unique<Task>(std::forward<Arguments>(arguments)...);
    } catch (...) {
        return Post_result::allocation_failed;
    }

    using Operation = Post_operation<Task, Policy>;
    std::unique_ptr<Operation> operation;
    try {
        operation = std::make_unique<Operation>(std::move(task), policy);
    } catch (...) {
        return Post_result::invoke_failed;
    }

    try {
        if (QMetaObject::invokeMethod(
                target, Queued_call<Operation>(std::move(operation)), Qt::QueuedConnection))
            return Post_result::posted;
    } catch (...) {
    }
    return Post_result::invoke_failed;
}

} // namespace detail

// Posts a callable (stored by value) to the thread of `target`.
template <typename Callable>
    requires std::invocable<std::decay_t<Callable>&>
Post_result post(QObject* target, Callable&& callable)
{
    return detail::post_impl<std::decay_t<Callable>>(
        target, detail::qt_warning_reporter, std::forward<Callable>(callable));
}

template <detail::Exception_policy Policy, typename Callable>
    requires std::invocable<std::decay_t<Callable>&>
Post_result post(QObject* target, Policy const& policy, Callable&& callable)
{
    return detail::post_impl<std::decay_t<Callable>>(
        target, policy, std::forward<Callable>(callable));
}

// Posts a call of `member` on `object`, to the thread `object` lives on, with copies of the
// arguments.
template <typename T, typename Member, typename... Arguments>
    requires std::derived_from<T, QObject> && std::is_member_function_pointer_v<Member>
Post_result post(T* object, Member member, Arguments&&... arguments)
{
    using Task = detail::Member_task<T, Member, std::decay_t<Arguments>...>;
    return detail::post_impl<Task>(
        object, detail::qt_warning_reporter, object, member, std::forward<Arguments>(arguments)...);
}

template <detail::Exception_policy Policy, typename T, typename Member, typename... Arguments>
    requires std::derived_from<T, QObject> && std::is_member_function_pointer_v<Member>
Post_result post(T* object, Policy const& policy, Member member, Arguments&&... arguments)
{
    using Task = detail::Member_task<T, Member, std::decay_t<Arguments>...>;
    return detail::post_impl<Task>(
        object, policy, object, member, std::forward<Arguments>(arguments)...);
}

} // namespace kzr::qt
