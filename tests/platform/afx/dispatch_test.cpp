// The dispatch frame of a control, through CoCreateInstance and IDispatch.
#include <olectl.h>
#include <platform_com.h>

#include "control_fixture.h"

namespace {

TEST_F(ControlTest, NamesResolveCaseInsensitively) {
    for (const char16_t* name : {u"Echo", u"echo", u"ECHO", u"eChO"})
        EXPECT_EQ(Id(name), dispidEcho);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Missing"), const_cast<LPOLESTR>(u"x")};
    DISPID ids[2] = {7, 7};
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    LPOLESTR echo[] = {const_cast<LPOLESTR>(u"Echo")};
    EXPECT_EQ(disp_->GetIDsOfNames(IID_IDispatch, echo, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(ControlTest, ArgumentsArriveInScriptOrderAndResultsAreTheCallers) {
    VARIANT r;
    ASSERT_EQ(Call(Id(u"Join"), {Str(u"first"), Str(u"second")}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(Text(r), u"first|second");  // the last argument is rgvarg[0]
    VariantClear(&r);
    ASSERT_EQ(Call(dispidSum, {Of(VT_I4, 40), Of(VT_I2, 2)}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
    // No result wanted: the string is freed by the frame (the sanitizer sees a leak).
    EXPECT_EQ(Call(dispidEcho, {Str(u"dropped")}, nullptr), S_OK);
}

TEST_F(ControlTest, StringArgumentsAsTheScriptPassesThem) {
    struct Case {
        const char* what;
        VARIANT arg;
        const char16_t* arrives;
    } cases[] = {
        {"a number arrives as its text", Of(VT_I4, 5), u"5"},
        {"a double arrives as its text", Of(VT_R8, -3), u"-3"},
        {"a boolean arrives as its text", Of(VT_BOOL, VARIANT_TRUE), u"True"},
        {"empty arrives as the empty string", Of(VT_EMPTY, 0), u""},
        {"a null string arrives as a null pointer", Str(nullptr), u"(null)"},
        {"text arrives unchanged", Str(u"Привет"), u"Привет"},
    };
    for (Case& c : cases) {
        VARIANT r;
        ASSERT_EQ(Call(dispidEcho, {c.arg}, &r), S_OK) << c.what;
        EXPECT_EQ(Text(r), c.arrives) << c.what;
        VariantClear(&r);
    }
}

TEST_F(ControlTest, BooleansAreNormalised) {
    for (VARIANT_BOOL given :
         {VARIANT_TRUE, VARIANT_BOOL(1), VARIANT_BOOL(5), VARIANT_BOOL(0x100)}) {
        VARIANT r;
        ASSERT_EQ(Call(dispidFlag, {Of(VT_BOOL, given)}, &r), S_OK);
        EXPECT_EQ(r.lVal, 1) << given;  // any non-zero VARIANT_BOOL arrives as 1
    }
    VARIANT r;
    ASSERT_EQ(Call(dispidFlag, {Of(VT_BOOL, VARIANT_FALSE)}, &r), S_OK);
    EXPECT_EQ(r.lVal, 0);
    ASSERT_EQ(Call(dispidFlag, {Str(u"true")}, &r), S_OK);
    EXPECT_EQ(r.lVal, 1);
    // The handler returns 5; the script sees exactly VARIANT_TRUE.
    ASSERT_EQ(Call(dispidIsLong, {Str(u"long text")}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BOOL);
    EXPECT_EQ(r.boolVal, VARIANT_TRUE);
    ASSERT_EQ(Call(dispidIsLong, {Str(u"ab")}, &r), S_OK);
    EXPECT_EQ(r.boolVal, VARIANT_FALSE);
}

TEST_F(ControlTest, RefusedCallsRunNoHandler) {
    LONG before = Calls();
    VARIANT r;
    UINT argErr = 99;
    EXPECT_EQ(Call(dispidJoin, {Str(u"only one")}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(dispidJoin, {Str(u"a"), Str(u"b"), Str(u"c")}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(dispidEcho, {}, &r), DISP_E_BADPARAMCOUNT);
    // The second argument cannot be text: its index in rgvarg (0) is reported.
    EXPECT_EQ(Call(dispidJoin, {Str(u"a"), Of(VT_NULL, 0)}, &r, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(Call(dispidJoin, {Of(VT_NULL, 0), Str(u"b")}, &r, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    EXPECT_EQ(Call(dispidFlag, {Str(u"maybe")}, &r, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Call(dispidSum, {Of(VT_I4, 1), Of(VT_I4, 70000)}, &r, nullptr, &argErr),
              DISP_E_OVERFLOW);
    EXPECT_EQ(Call(999, {}, &r), DISP_E_MEMBERNOTFOUND);
    VARIANT arg = Str(u"x");
    DISPID named = 0;
    DISPPARAMS withNames{&arg, &named, 1, 1};
    EXPECT_EQ(
        disp_->Invoke(dispidEcho, IID_NULL, 0, DISPATCH_METHOD, &withNames, &r, nullptr, nullptr),
        DISP_E_NONAMEDARGS);
    VariantClear(&arg);
    EXPECT_EQ(
        disp_->Invoke(dispidEcho, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr),
        E_INVALIDARG);
    EXPECT_EQ(Calls(), before);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ControlTest, FrameworkExceptionsBecomeDispExceptionWithTheirText) {
    struct Case {
        DISPID id;
        std::vector<VARIANT> args;
        SCODE scode;
        std::u16string text;  // contained in the description
    };
    TempFolder files;
    const std::u16string dir = Wide(files.dir().c_str());
    Case cases[] = {
        {dispidThrowMemory, {}, E_OUTOFMEMORY, u"Out of memory."},
        {dispidThrowFile,
         {Str((dir + u"/absent.txt").c_str())},
         CTL_E_FILENOTFOUND,
         u"absent.txt was not found."},
        {dispidThrowFile,
         {Str((dir + u"/no/such/dir/f.txt").c_str())},
         CTL_E_PATHNOTFOUND,
         u"f.txt contains an invalid path."},
        {dispidThrowBadAlloc, {}, E_OUTOFMEMORY, u"Out of memory."},
    };
    for (Case& c : cases) {
        EXCEPINFO info;
        std::memset(&info, 0xAB, sizeof info);  // the frame must fill it whole
        VARIANT r;
        EXPECT_EQ(Call(c.id, c.args, &r, &info), DISP_E_EXCEPTION);
        EXPECT_EQ(r.vt, VT_EMPTY);
        EXPECT_EQ(info.scode, c.scode);
        std::u16string description(info.bstrDescription, SysStringLen(info.bstrDescription));
        EXPECT_NE(description.find(c.text), std::u16string::npos);
        EXPECT_EQ(std::u16string(info.bstrSource, SysStringLen(info.bstrSource)), u"afxtestctl");
        EXPECT_EQ(info.bstrHelpFile, nullptr);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrSource);
    }
    // Without EXCEPINFO the call still fails cleanly.
    EXPECT_EQ(Call(dispidThrowMemory, {}, nullptr, nullptr), DISP_E_EXCEPTION);
}

TEST_F(ControlTest, HandlersRunInTheModulesStateAndTheCallersIsRestored) {
    int marker = 0;
    void** slot = PlatformFrameworkStateSlot();
    *slot = &marker;  // the caller's own framework state, whatever it is
    VARIANT r;
    ASSERT_EQ(Call(dispidStateIsOwn, {}, &r), S_OK);
    EXPECT_EQ(r.boolVal, VARIANT_TRUE);
    EXPECT_EQ(*slot, &marker);
    EXPECT_EQ(Call(dispidThrowMemory, {}, &r), DISP_E_EXCEPTION);
    EXPECT_EQ(*slot, &marker);
    EXPECT_EQ(Call(dispidThrowFile, {Str(u"/nonexistent")}, &r), DISP_E_EXCEPTION);
    EXPECT_EQ(*slot, &marker);
    *slot = nullptr;
}

TEST_F(ControlTest, MessageBoxesCarryTheModuleNameAndTheExclamationIcon) {
    VARIANT r;
    ASSERT_EQ(Call(Id(u"say"), {Str(u"Ошибка\nвторая строка")}, &r), S_OK);
    ASSERT_EQ(Call(dispidSayResource, {}, &r), S_OK);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].caption, u"afxtestctl");
    EXPECT_EQ(boxes_[0].text, u"Ошибка\nвторая строка");
    EXPECT_EQ(boxes_[0].type, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(boxes_[1].caption, u"afxtestctl");
    EXPECT_EQ(boxes_[1].text, u"Сообщение из ресурса");
    EXPECT_EQ(boxes_[1].type, MB_OK | MB_ICONINFORMATION);  // an icon asked for is kept
}

TEST_F(ControlTest, InterfacesOfTheControl) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(disp_->QueryInterface(DIID_DAfxTest, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(disp_));
    unk->Release();
    ASSERT_EQ(disp_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    unk->Release();
    EXPECT_EQ(disp_->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&unk)),
              E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
}

TEST_F(ControlTest, TypeInfoFromTheDispatchMapOrTheRegisteredLibrary) {
    UINT count = 0;
    ASSERT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* ti = nullptr;
    TYPEATTR* ta = nullptr;
    EXPECT_EQ(disp_->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);

    // No library registered: type information made from the dispatch map.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_AfxTestLib, 1, 0, 0x409, SYS_WIN32), S_OK);
    ASSERT_EQ(disp_->GetTypeInfo(0, 0, &ti), S_OK);
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->cFuncs, 12);
    ti->ReleaseTypeAttr(ta);
    LPOLESTR join[] = {const_cast<LPOLESTR>(u"JOIN")};
    MEMBERID id = 0;
    ASSERT_EQ(ti->GetIDsOfNames(join, 1, &id), S_OK);
    EXPECT_EQ(id, dispidJoin);
    bool sawJoin = false;
    for (UINT i = 0; i < 12; ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
        if (fd->memid == dispidJoin) {
            sawJoin = true;
            ASSERT_EQ(fd->cParams, 2);
            EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.vt, VT_BSTR);
            EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_BSTR);
        }
        if (fd->memid == dispidIsLong) {
            EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_BOOL);
        }
        ti->ReleaseFuncDesc(fd);
    }
    EXPECT_TRUE(sawJoin);
    ti->Release();

    // Registered again: the library's own description (one documented member).
    ASSERT_EQ(Entry<LPFNREGISTERSERVER>(module_, "DllRegisterServer")(), S_OK);
    ASSERT_EQ(disp_->GetTypeInfo(0, 0, &ti), S_OK);
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, DIID_DAfxTest);
    EXPECT_EQ(ta->cFuncs, 1);
    ti->ReleaseTypeAttr(ta);
    BSTR doc = nullptr;
    ASSERT_EQ(ti->GetDocumentation(dispidEcho, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(doc, SysStringLen(doc)), u"method Echo");
    SysFreeString(doc);
    ti->Release();
}

TEST_F(ControlTest, TheModuleStaysWhileObjectsLiveAndStartedOnce) {
    auto initCount = Entry<int (*)()>(module_, "AfxTestInitCount");
    ASSERT_NE(initCount, nullptr);
    EXPECT_EQ(initCount(), 1);
    auto canUnload = Entry<LPFNCANUNLOADNOW>(module_, "DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);  // the control is alive
    disp_->Release();
    disp_ = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
    IClassFactory* cf = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_AfxTestCtl, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&cf)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);  // a held class object counts too
    IUnknown* unk = nullptr;
    EXPECT_EQ(cf->CreateInstance(reinterpret_cast<IUnknown*>(cf), IID_IUnknown,
                                 reinterpret_cast<void**>(&unk)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(cf->LockServer(TRUE), S_OK);
    cf->Release();
    EXPECT_EQ(canUnload(), S_FALSE);  // the lock holds it
    ASSERT_EQ(CoGetClassObject(CLSID_AfxTestCtl, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&cf)),
              S_OK);
    ASSERT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
    EXPECT_EQ(canUnload(), S_OK);
    auto getClass = Entry<LPFNGETCLASSOBJECT>(module_, "DllGetClassObject");
    EXPECT_EQ(getClass(CLSID_NULL, IID_IClassFactory, reinterpret_cast<void**>(&cf)),
              CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
