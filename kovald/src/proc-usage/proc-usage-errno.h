// The text "%m" would print for an errno value. strerror's shared buffer is
// avoided: the event handler runs on the common library's worker thread.
#ifndef PROC_USAGE_ERRNO_H
#define PROC_USAGE_ERRNO_H

#include <cstring>

class errno_text
{
  public:
    explicit errno_text(int err) : str_(strerror_r(err, buf_, sizeof(buf_))) {}
    const char *c_str() const { return str_; }

  private:
    char buf_[128];
    const char *str_;
};

#endif
