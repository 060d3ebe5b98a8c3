// ole2.h — COM and OLE Automation.
#pragma once

#include "unknwn.h"
#include "oaidl.h"
#include "oleauto.h"
#include "objbase.h"
#include "oleidl.h"
