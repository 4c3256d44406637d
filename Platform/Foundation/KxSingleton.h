#ifndef KXSINGLETON_H
#define KXSINGLETON_H

// Declares, inside class T, the one slot that holds T's process-wide
// instance: `static T*& Slot()`. A singleton's itself()/setYourself() read and
// write it, and tests swap it with kxtest::ScopedSingleton<T>. Starts null.
// Plain pointer: set it before other threads use the singleton.
#define KX_SINGLETON_SLOT(T)   \
  static T*& Slot() {          \
    static T* s_slot = nullptr; \
    return s_slot;             \
  }

#endif
