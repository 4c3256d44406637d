#ifndef KXTHREADGROUP_H
#define KXTHREADGROUP_H

// The group a thread is created in. Only the process-wide default group is
// used; it carries no state of its own.
class KxThreadGroup {
 public:
  KxThreadGroup() = default;
  KxThreadGroup(const KxThreadGroup&) = delete;
  KxThreadGroup& operator=(const KxThreadGroup&) = delete;

  static KxThreadGroup& GetDefaultThreadGroup();
};

#endif
