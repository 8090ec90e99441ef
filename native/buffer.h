// Working storage on the interpreter's memory allocator, with every allocation checked.
//
// The extensions are compiled without exceptions, so a std::vector that cannot
// grow ends the process (std::bad_alloc reaches std::terminate). Buffer is the
// growable array the native functions use instead: its storage comes from
// PyMem_Malloc, and an allocation that fails leaves the buffer as it was and
// returns false with MemoryError set, so that the caller returns at once and
// releases what it holds (the elements' destructors run with the buffer's). A
// size whose byte count would overflow fails the same way. PyMem_* needs the
// interpreter lock, which every caller holds; tracemalloc sees the storage.
//
// Elements are moved, never copied, when the storage grows; they must be
// movable without throwing, as Ref, numbers and raw pointers are.
#pragma once

#include "ref.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace tarvik {

template <typename T> class Buffer {
  public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        Buffer old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    ~Buffer() { release(); }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    // Room for `n` elements in all.
    [[nodiscard]] bool reserve(size_t n) {
        if (n <= capacity_) {
            return true;
        }
        if (n > PY_SSIZE_T_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        T* fresh = static_cast<T*>(PyMem_Malloc(n * sizeof(T)));
        if (fresh == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        for (size_t i = 0; i < size_; ++i) {
            new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        PyMem_Free(data_);
        data_ = fresh;
        capacity_ = n;
        return true;
    }

    // Grows to `n` value-initialised elements, or drops the elements past `n`.
    [[nodiscard]] bool resize(size_t n) {
        if (n > size_ && !reserve(n)) {
            return false;
        }
        while (size_ > n) {
            data_[--size_].~T();
        }
        while (size_ < n) {
            new (data_ + size_++) T();
        }
        return true;
    }

    [[nodiscard]] bool push_back(T value) {
        if (size_ == capacity_ && !reserve(capacity_ < 4 ? 4 : capacity_ + capacity_ / 2)) {
            return false;
        }
        new (data_ + size_++) T(std::move(value));
        return true;
    }

    // Drops the elements (last first) and keeps the storage.
    void clear() noexcept {
        while (size_ > 0) {
            data_[--size_].~T();
        }
    }

    // Drops the elements and the storage.
    void release() noexcept {
        clear();
        PyMem_Free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

  private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace tarvik
