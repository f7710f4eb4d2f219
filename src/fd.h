// An owned file descriptor.
#ifndef SSLPULL_FD_H_
#define SSLPULL_FD_H_

// Move-only; closes what it holds when destroyed. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now. Returns 0, or the errno of a failed close; the descriptor is
  // released either way.
  int close();

 private:
  int fd_ = -1;
};

#endif  // SSLPULL_FD_H_
