/* A full URL text split into scheme, user info, password, host, port, path,
 * anchor and extension. The record owns the strings it makes (memory layer);
 * `m_smallUrl` points at them, with its lengths left 0 (measure them with
 * KxUrlInitInternal). No state is kept between calls. */
#ifndef KXCOMPLETEURL_H
#define KXCOMPLETEURL_H

#include "KxUrl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCompleteUrl_ {
  KxUrl6 m_smallUrl;
  char* m_hostname;
  char* m_filename;
  char* m_fullUrl;
  uint16_t m_port;
  char* m_protocol;
  char* m_extension;
  char* m_portPosition;
  char* m_userinfo;
  char* m_password;
  char* m_anchor;
  /* Positions found while parsing; not owned. */
  char* m_protocolPlaceholder;
  char* m_userinfoPlaceholder;
  char* m_passwordPlaceholder;
  char* m_hostnamePlaceholder;
  char* m_portPlaceholder;
  char* m_anchorPlaceholder;
  uint8_t m_protocolSegment;
  uint8_t m_userinfoSegment;
  uint8_t m_passwordSegment;
  uint8_t m_hostnameSegment;
  uint8_t m_portSegment;
  uint8_t m_filenameSegment;
  uint8_t m_anchorSegment;
} KxCompleteUrl;

void KxUrlInitCompleteUrl(KxCompleteUrl* self, const char* text);
/* 1 when a host or a path was found; 0 also for a null text or no memory. */
int KxUrlSetCompleteUrl(KxCompleteUrl* self, const char* text);
int KxUrlParseCompleteUrl(KxCompleteUrl* self);
void KxUrlIsFormattingGood(KxCompleteUrl* self);
void KxUrlDetermineMajorSegments(KxCompleteUrl* self);
void KxUrlGetSegments(KxCompleteUrl* self);
void KxUrlGetProtocolSegment(KxCompleteUrl* self);
void KxUrlGetHostnameSegment(KxCompleteUrl* self);
void KxUrlDetermineMinorSegments(KxCompleteUrl* self);
void KxUrlGetPasswordSegment(KxCompleteUrl* self);
void KxUrlGetPortNumber(KxCompleteUrl* self);
void KxUrlGetFilenameSegment(KxCompleteUrl* self);
void KxUrlGetAnchorSegment(KxCompleteUrl* self);
/* Rewrites a path of at most 64 segments without empty, "." and resolvable
 * ".." segments; a longer path is left unchanged. */
void KxUrlCleanFilename(KxCompleteUrl* self);
/* Releases the owned strings; the record needs KxUrlInitCompleteUrl again. */
void KxUrlDestroyCompleteUrl(KxCompleteUrl* self);

#ifdef __cplusplus
}
#endif

#endif
