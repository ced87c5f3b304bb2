// Root base of every model object: initialised flag, diagnostics stream, name,
// and the allocation of matrices (rows of one matrix share a few large blocks).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "framework/diagstream.h"

// Largest single allocation the block rule makes [bytes].
inline constexpr double max_block_bytes = 2147480000.0;

// Rows per block of a matrix of rows+1 by cols+1 elements of elem_size bytes,
// in allocation order. Pure, so the plan can be checked without allocating.
// Returns an empty plan when a row alone is too long.
std::vector<long> MatrixBlockPlan(std::size_t elem_size, long rows, long cols);

// Makes the pages of [p, p + bytes) present in one call: a page fault each, taken when the
// memory is first written, costs far more, above all in a virtual machine. A kernel without
// the call, or short of memory, leaves the pages to fault in on first use.
void PopulatePages(void* p, std::size_t bytes);

// v holds n copies of value. New storage of a large vector has its pages made present
// before they are written (set-up buffers, filled by one thread).
template <class T>
void AssignPopulated(std::vector<T>& v, std::size_t n, const T& value = T()) {
  constexpr std::size_t populate_bytes = std::size_t{1} << 16;
  if (v.capacity() < n && n * sizeof(T) >= populate_bytes) {
    std::vector<T>().swap(v);
    v.reserve(n);
    PopulatePages(v.data(), n * sizeof(T));
  }
  v.assign(n, value);
}

class memory_handling {
 public:
  memory_handling() = default;
  virtual ~memory_handling() = default;

  int initialized = 0;
  diagstream* diag = nullptr;  // not owned
  std::string name;

  virtual float*** three_d_matrix(long nl, long n, long rl, long rows, long cols);
  virtual void free_three_d_matrix(float*** m, long nl, long n, long rl, long rows, long cols);
  virtual double** dmatrix(long nrl, long rows, long ncl, long cols);
  virtual void free_dmatrix(double** m, long nrl, long rows, long ncl, long cols);
  virtual float** matrix(long nrl, long rows, long ncl, long cols);
  virtual void free_matrix(float** m, long nrl, long rows, long ncl, long cols);
  // Zeroed buffer, released with std::free; a failure (or a negative size) is memory_error(code).
  virtual void* alloc_buffer(long bytes, int code);
  [[noreturn]] virtual void memory_error(int code);
  virtual double ceil_log2(double x);

  // Writes "FATAL: " + text + "[end-entry]" and throws code.
  [[noreturn]] void Fatal(const std::string& text, int code);

 private:
  template <class T>
  T** AllocMatrix(long rows, long cols, const char* too_long_text);
  template <class T>
  void FreeMatrix(T** m, long rows, long cols);
};
