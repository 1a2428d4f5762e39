// Shared sequences for the outputs of a run: the engine writes each element once, and the results it
// hands out share the same memory instead of copying it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentho {

// A block of `length` bytes (whole pages) from an anonymous mapping asked for transparent huge pages:
// a run writes tens of megabytes of fresh memory, and 2 MiB pages take a fraction of the page faults.
// Blocks given back are kept, up to a bound, for the next run of the same size, whose pages are then
// already there: what malloc does for blocks under its mapping threshold.
void* map_series_block(size_t length);
void unmap_series_block(void* block, size_t length) noexcept;

// Large blocks are mapped (see map_series_block). Elements are default-initialised, so numbers are
// not zeroed before the run writes them.
template <class T>
struct SeriesAllocator {
    using value_type = T;
    static constexpr size_t mapped_bytes = size_t{4} << 20;

    SeriesAllocator() noexcept = default;
    template <class U>
    SeriesAllocator(const SeriesAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(size_t count) {
        if (count > (SIZE_MAX >> 2) / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = count * sizeof(T);
        if (bytes < mapped_bytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        return static_cast<T*>(map_series_block(mapped_length(bytes)));
    }
    void deallocate(T* block, size_t count) noexcept {
        const size_t bytes = count * sizeof(T);
        if (bytes < mapped_bytes) {
            ::operator delete(block, std::align_val_t{alignof(T)});
        } else {
            unmap_series_block(block, mapped_length(bytes));
        }
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(place)) U;
        } else {
            ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
        }
    }
    friend bool operator==(const SeriesAllocator&, const SeriesAllocator&) noexcept { return true; }

private:
    // Whole pages: a mapping is made and unmapped in pages.
    static size_t mapped_length(size_t bytes) noexcept {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
};

template <class T>
using SeriesVector = std::vector<T, SeriesAllocator<T>>;

template <class T>
class SeriesBuffer;

// An immutable sequence: a length over storage that may be shared with an engine or other results.
// Copying shares; the elements never change and never move while any Series holds them.
template <class T>
class Series {
public:
    using value_type = T;
    using iterator = const T*;
    using const_iterator = const T*;

    Series() = default;
    Series(std::initializer_list<T> values) : Series(SeriesVector<T>(values)) {}
    explicit Series(SeriesVector<T>&& values)
        : Series(std::make_shared<const SeriesVector<T>>(std::move(values))) {}
    explicit Series(std::span<const T> values) : Series(SeriesVector<T>(values.begin(), values.end())) {}
    explicit Series(const std::vector<T>& values) : Series(std::span<const T>(values)) {}

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T* data() const noexcept { return data_; }
    const T& operator[](size_t index) const noexcept { return data_[index]; }
    const T& at(size_t index) const {
        if (index >= size_) throw std::out_of_range("Series index out of range");
        return data_[index];
    }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    const T& front() const noexcept { return data_[0]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    std::span<const T> span() const noexcept { return {data_, size_}; }
    operator std::span<const T>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // The first `count` elements (all of them when there are fewer), sharing the storage.
    Series prefix(size_t count) const noexcept {
        Series out = *this;
        if (count < out.size_) out.size_ = count;
        return out;
    }

    friend bool operator==(const Series& a, const Series& b) { return std::ranges::equal(a.span(), b.span()); }
    friend bool operator==(const Series& a, const std::vector<T>& b) { return std::ranges::equal(a.span(), b); }

private:
    friend class SeriesBuffer<T>;
    explicit Series(std::shared_ptr<const SeriesVector<T>> values) : Series(values, values->size()) {}
    Series(std::shared_ptr<const SeriesVector<T>> values, size_t size)
        : values_(std::move(values)), data_(values_->data()), size_(size) {}

    std::shared_ptr<const SeriesVector<T>> values_;
    const T* data_ = nullptr;
    size_t size_ = 0;
};

// The growing side: appends in place and hands out Series of what it holds. Storage that a Series
// shares is never written below its length and never reallocated: clearing it, or growing it past
// its capacity, moves the buffer to new storage first.
template <class T>
class SeriesBuffer {
public:
    using value_type = T;
    using iterator = const T*;
    using const_iterator = const T*;

    SeriesBuffer() : values_(std::make_shared<SeriesVector<T>>()) {}
    // A copy holds its own storage: the two buffers then grow apart.
    SeriesBuffer(const SeriesBuffer& other) : values_(std::make_shared<SeriesVector<T>>(*other.values_)) {}
    SeriesBuffer& operator=(const SeriesBuffer& other) {
        if (this != &other) values_ = std::make_shared<SeriesVector<T>>(*other.values_);
        return *this;
    }
    // A moved-from buffer is empty and usable.
    SeriesBuffer(SeriesBuffer&& other) noexcept : values_(std::exchange(other.values_, empty_storage())) {}
    SeriesBuffer& operator=(SeriesBuffer&& other) noexcept {
        if (this != &other) values_ = std::exchange(other.values_, empty_storage());
        return *this;
    }

    size_t size() const noexcept { return values_->size(); }
    bool empty() const noexcept { return values_->empty(); }
    T* data() noexcept { return values_->data(); }
    const T* data() const noexcept { return values_->data(); }
    T& operator[](size_t index) noexcept { return data()[index]; }
    const T& operator[](size_t index) const noexcept { return data()[index]; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size(); }
    const T& back() const noexcept { return data()[size() - 1]; }
    std::span<const T> span() const noexcept { return {data(), size()}; }
    operator std::span<const T>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)

    void reserve(size_t count) { room_for(count > size() ? count - size() : 0); }
    // By value: growing may move the storage an argument referring into it would read from.
    void push_back(T value) { room_for(1).push_back(std::move(value)); }
    T& emplace_back() { return room_for(1).emplace_back(); }
    // Appends `count` default-initialised elements and returns the first of them, for a caller that
    // writes them by index.
    T* extend(size_t count) {
        SeriesVector<T>& values = room_for(count);
        const size_t old_size = values.size();
        values.resize(old_size + count);
        return values.data() + old_size;
    }

    // Drops the elements past `count`; none of them may have been handed out (they were appended
    // after the last share()).
    void truncate(size_t count) {
        if (count < values_->size()) values_->resize(count);
    }

    // Moves the elements to storage of their own size when the buffer holds far fewer than its
    // capacity, so that what is handed out holds no idle reservation. Only while nothing shares it.
    void release_spare() {
        SeriesVector<T>& values = *values_;
        if (values_.use_count() != 1 || values.capacity() * sizeof(T) < SeriesAllocator<T>::mapped_bytes ||
            values.size() > values.capacity() / 4) {
            return;
        }
        values_ = std::make_shared<SeriesVector<T>>(std::make_move_iterator(values.begin()),
                                                    std::make_move_iterator(values.end()));
    }

    void clear() {
        if (values_.use_count() == 1) {
            values_->clear();
        } else {
            values_ = std::make_shared<SeriesVector<T>>();
        }
    }

    // The elements held now, shared.
    Series<T> share() const { return Series<T>(values_, values_->size()); }

    friend bool operator==(const SeriesBuffer& a, const std::vector<T>& b) { return std::ranges::equal(a.span(), b); }
    friend bool operator==(const SeriesBuffer& a, const Series<T>& b) { return std::ranges::equal(a.span(), b.span()); }

private:
    // The storage, with capacity for `extra` more elements and not moved while a Series shares it.
    SeriesVector<T>& room_for(size_t extra) {
        SeriesVector<T>& values = *values_;
        if (values.size() + extra <= values.capacity()) [[likely]] return values;
        return grow(extra);
    }

    [[gnu::noinline]] SeriesVector<T>& grow(size_t extra) {
        SeriesVector<T>& values = *values_;
        const size_t needed = values.size() + extra;
        if (values_.use_count() == 1) {
            values.reserve(std::max(needed, 2 * values.capacity()));
            return values;
        }
        auto moved = std::make_shared<SeriesVector<T>>();
        moved->reserve(std::max(needed, 2 * values.capacity()));
        moved->assign(values.begin(), values.end());
        values_ = std::move(moved);
        return *values_;
    }

    static std::shared_ptr<SeriesVector<T>> empty_storage() {
        try {
            return std::make_shared<SeriesVector<T>>();
        } catch (...) {
            std::terminate();  // a few bytes; a move cannot fail otherwise
        }
    }

    std::shared_ptr<SeriesVector<T>> values_;
};

}  // namespace zentho
