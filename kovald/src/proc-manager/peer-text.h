// Strings a peer sent, made fit for a log line.
#ifndef PROC_MANAGER_PEER_TEXT_H
#define PROC_MANAGER_PEER_TEXT_H

// The text with its control characters escaped ("\n", "\x1b", C1 controls
// as "\u009b"), so that an id cannot end the line, forge the next one or
// steer a terminal; everything else, a backslash included, as it came.
// Allocates only when there is something to escape.
class PeerText
{
  public:
    explicit PeerText(const char *text);
    ~PeerText();
    PeerText(const PeerText &) = delete;
    PeerText &operator=(const PeerText &) = delete;
    const char *c_str() const { return escaped_ ? escaped_ : text_; }

  private:
    const char *text_;
    char *escaped_ = nullptr;
};

#endif
