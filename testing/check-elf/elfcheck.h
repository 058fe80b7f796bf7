/* The public header of check-elf's own test library: C functions and an
 * object under extern "C", a C++ function and class under the visibility
 * macro, as the shipped libraries declare theirs. */
#ifndef ELFCHECK_H
#define ELFCHECK_H

#define ELFCHECK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

int elfcheck_sum(int a, int b);
const char *elfcheck_version(void);
extern const int elfcheck_limits[2];

#ifdef __cplusplus
}

namespace elfcheck
{

ELFCHECK_EXPORT int twice(unsigned value);

class ELFCHECK_EXPORT Counter
{
  public:
    Counter();
    virtual ~Counter();
    virtual int next(const Counter *other);

  private:
    int count_;
};

} // namespace elfcheck
#endif

#endif
