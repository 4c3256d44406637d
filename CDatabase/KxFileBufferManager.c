#include "KxFileBufferManager.h"

#include "KxTrace.h"

uint32_t KxFileBufferManagerLimitCheck(uint32_t value, uint32_t minimum, uint32_t defaultValue) {
  if (value >= minimum) return value;
  return value == 0 ? defaultValue : minimum;
}

void KxFileBufferManagerLimitsCheck(KxFileBufferManagerParams* params, int database) {
  if (params == NULL) return;
  if (database) {
    params->m_maxBuffers = KxFileBufferManagerLimitCheck(params->m_maxBuffers, 2, 100000);
    params->m_bufferSize = KxFileBufferManagerLimitCheck(params->m_bufferSize, 1, 1) * 1024u;
    params->m_maxBuffersForSwap = KxFileBufferManagerLimitCheck(params->m_maxBuffersForSwap, 1, 10000);
  } else {
    params->m_maxBuffers = KxFileBufferManagerLimitCheck(params->m_maxBuffers, 1000, 200000);
    params->m_bufferSize = KxFileBufferManagerLimitCheck(params->m_bufferSize, 1, 1) * 4096u;
    params->m_maxBuffersForSwap = KxFileBufferManagerLimitCheck(params->m_maxBuffersForSwap, 500, 10000);
  }
}

KX_ERROR_CODE KxFileBufferManagerValidateParams(const KxFileBufferManagerParams* params) {
  if (params == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: NULL value passed for params");
    return KX_ERROR_NULL_POINTER;
  }
  if (params->m_maxBuffers == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Invalid maximum number of buffers: %u", params->m_maxBuffers);
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_bufferSize == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Buffer size cannot be 0");
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_bufferSize % 1024 != 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Buffer size should be divisible by 1024: %u",
                   params->m_bufferSize);
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_maxBuffersForSwap == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Invalid maximum number of buffers for swap: %u",
                   params->m_maxBuffersForSwap);
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_maxBuffers < params->m_maxBuffersForSwap) {
    KX_TRACE_ERROR(
        "KxFileBufferManagerValidateParams: Maximum number of buffers: %u is less than maximum number of buffers "
        "for swap: %u",
        params->m_maxBuffers, params->m_maxBuffersForSwap);
    return KX_ERROR_INVALID_PARAMETER;
  }
  return KX_ERROR_SUCCESS;
}
