/*
 * Unbinds a handle's function once, when invalidated or destroyed.
 */
#include "ground/YDelegate.h"

DelegateHandleInfo::~DelegateHandleInfo() { Invalidate(); }

void DelegateHandleInfo::Invalidate()
{
  if (delegate) delegate->unref(*this);
  delegate = nullptr;
  id = 0;
}
