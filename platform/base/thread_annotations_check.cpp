// Not part of any library: the thread-safety build compiles this file and
// expects clang to refuse each marked line, which shows that the annotations
// of sync.h reach the analysis (see platform/base/CMakeLists.txt).
#include "platform/base/sync.h"

namespace {

class Counter {
 public:
  void Unlocked() { ++n_; }  // expect: writing variable 'n_' requires holding mutex 'mu_'
  void Locked() {
    base::MutexLock l(&mu_);
    ++n_;
  }
  void Waits() {
    base::MutexLock l(&mu_);
    cv_.Wait(&mu_, [this] { return n_ > 0; });  // expect: reading variable 'n_' requires holding mutex 'mu_'
  }
  void Twice() {
    base::MutexLock l(&mu_);
    Step();  // expect: calling function 'Step' requires holding mutex 'other_' exclusively
  }
  void Step() REQUIRES(other_) {}
  int Read() {
    base::ReaderLock l(&shared_);
    ++m_;  // expect: writing variable 'm_' requires holding shared mutex 'shared_' exclusively
    return m_;
  }

 private:
  base::Mutex mu_;
  base::Mutex other_;
  base::SharedMutex shared_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
  int m_ GUARDED_BY(shared_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Unlocked();
  c.Locked();
  c.Waits();
  c.Twice();
  return c.Read();
}
