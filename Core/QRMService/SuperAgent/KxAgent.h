#ifndef KXAGENT_H
#define KXAGENT_H

// The common life of every filtering-service agent, driven by the super
// agent: construct, setYourself (publish as the class's single instance, the
// one its static itself() returns), init (once every agent is published),
// shutdown (before any agent is deleted), delete. An agent clears its
// published instance in its destructor when it is the published one, so
// nothing reaches a deleted agent through itself().
class KxAgent {
 public:
  virtual ~KxAgent() {}
  virtual void setYourself() = 0;
  virtual void init() = 0;
  virtual void shutdown() = 0;
};

#endif
