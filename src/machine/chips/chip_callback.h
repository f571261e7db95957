// An output line or notification of a chip: what the board wires to it.
// It holds a small callable that copies as plain bytes (a lambda that
// captures `this` and at most one more word, as every wiring of the
// machine's and of the tests' does) in place and calls it through one
// function pointer, so a chip's pin change costs one indirect call and no
// test of whether anything is wired: an unwired line does nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

template<typename Signature>
class ChipCallback;

template<typename... Args>
class ChipCallback<void(Args...)> {
public:
    ChipCallback() = default;

    template<typename F>
        requires(!std::same_as<std::decay_t<F>, ChipCallback> && std::invocable<const std::decay_t<F>&, Args...>)
    ChipCallback(F&& callable) // NOLINT(google-explicit-constructor): wired as a std::function would be
    {
        assign(std::forward<F>(callable));
    }
    template<typename F>
        requires(!std::same_as<std::decay_t<F>, ChipCallback> && std::invocable<const std::decay_t<F>&, Args...>)
    ChipCallback& operator=(F&& callable)
    {
        assign(std::forward<F>(callable));
        return *this;
    }

    // Whether anything is wired.
    explicit operator bool() const { return m_call != &unwired; }

    void operator()(Args... args) const { m_call(m_storage, args...); }

private:
    static constexpr size_t storage_size = 2 * sizeof(void*);

    template<typename F>
    void assign(F&& callable)
    {
        using Held = std::decay_t<F>;
        static_assert(sizeof(Held) <= storage_size && alignof(Held) <= alignof(void*) && std::is_trivially_copyable_v<Held>,
            "a chip's callback holds a lambda of at most two captured words that copies as plain bytes");
        ::new (static_cast<void*>(m_storage)) Held(std::forward<F>(callable));
        m_call = [](const unsigned char* storage, Args... args) {
            (*std::launder(reinterpret_cast<const Held*>(storage)))(args...);
        };
    }
    static void unwired(const unsigned char*, Args...) { }

    alignas(void*) unsigned char m_storage[storage_size] {};
    void (*m_call)(const unsigned char*, Args...) = &unwired;
};
