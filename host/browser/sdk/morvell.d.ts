// morvell.d.ts — window.Morvell as the Morvell extension gives it to a page, and the loader
// morvell.js. Every method returns a Promise of what the control returns; docs/api.md says what
// each expects and returns, and what each error code means.

/** A stable code a page may branch on: "Ok", or why the call failed. */
export type ErrorCode =
  | "Ok"
  | "Failed"
  | "CertificateNotFound"
  | "InvalidBase64"
  | "FileTooLarge"
  | "FileUnreadable"
  | "SignatureInvalid"
  | "NoRecipient"
  | "PrivateKeyNotFound"
  | "CertificateKeyMismatch"
  | "InvalidRequestXml"
  | "InvalidRequest"
  | "ProviderUnavailable"
  | "XmlParserUnavailable"
  | "StoreUnavailable"
  | "ControlError"
  | "UserCancelled"
  | "OriginNotAllowed"
  | "PromptOpen"
  | "Busy"
  | "PathNotAllowed"
  | "BadRequest"
  | "UnknownMethod"
  | "WrongArgumentCount"
  | "WrongArgumentType"
  | "ExtensionUnavailable"
  | "HostUnavailable"
  | "HostCrashed"
  | "VersionMismatch"
  | "HostError";

/** The outcome of the last call of a control: its code and the texts of its message boxes. */
export interface CallStatus {
  code: ErrorCode;
  /** The message boxes the call showed, in order (the user saw them too). */
  messages: string[];
  /** The method the status is of. */
  method: string;
}

/** What a rejected call's Error carries (and, with errors: "throw", a failed call too). */
export interface MorvellError extends Error {
  /** The host's name: an HRESULT's name (DISP_E_…) or a protocol name (OriginNotAllowed, …). */
  name: string;
  code: ErrorCode;
  messages: string[];
  /** What the method returns when it fails ("" or false), for a cancelled call. */
  failureValue?: string | boolean;
  /** With errors: "throw": the result the control gave, unchanged. */
  result?: string | boolean | null;
}

/**
 * The control. Text parameters that carry bytes (messages, certificates, requests) are Base64;
 * results are as the control returns them, byte for byte. A file parameter is never a path: a
 * name the file dialog suggests (or null), or for SignFile a File or Blob picked in the page.
 */
export interface MorvellControl {
  GenerateRequest(requestXML: string): Promise<string>;
  CheckSignature(SignedMessage: string): Promise<string>;
  SignUTF8TextMsg(message: string, SignerThumbPrint: string, Detached: boolean): Promise<string>;
  DecryptMessage(message: string): Promise<string>;
  EncryptMessage(message: string, Cert: string): Promise<string>;
  EncryptMessageTwice(message: string, Cert1: string, Cert2: string): Promise<string>;
  GetCertificateByThumbprint(ThumbPrint: string): Promise<string>;
  GetMyCertificates(): Promise<string>;
  ShowCertificate(Cert: string): Promise<void>;
  ShowMyCertificate(ThumbPrint: string): Promise<void>;
  InstallCertToStore(Cert: string): Promise<boolean>;
  SignFile(InputFile: string | File | Blob | null, SignerThumbPrint: string): Promise<string>;
  RequestParser(request: string): Promise<string>;
  CertChecker(Cert: string): Promise<string>;
  CheckSignatureToDisk(SignedMessage: string, FileName: string | null): Promise<string>;
  SaveTextToFile(text: string, FileName: string | null): Promise<boolean>;
  GetGOSTCryptProvName(): Promise<string>;
  CertPrint(Certificate: string): Promise<string>;
  IsXMLParser(): Promise<boolean>;

  // CAdES. They show no message box: a failure resolves with "" (or rejects, with errors:
  // "throw"), and GetLastErrorMessage() tells why the last of them failed. TSAAddress "" makes
  // CAdES-BES; an http:// or https:// address CAdES-T with that service's time stamp (the user
  // sees the address in Morvell's prompt; anything else is refused with BadRequest).
  /** Signs the bytes whose Base64 is `message`; attached unless Detached. */
  SignCades(message: string, SignerThumbPrint: string, Detached: boolean, TSAAddress: string): Promise<string>;
  /**
   * A detached signature of a document by its digest (Base64): the document never leaves the
   * page. HashAlgorithm must fit the signer's key (see HashAlgorithmOid).
   */
  SignHash(hash: string, HashAlgorithm: string, SignerThumbPrint: string, TSAAddress: string): Promise<string>;
  /** One more signer; `message` is the content of a detached SignedMessage, "" for an attached one. */
  CoSignCades(SignedMessage: string, message: string, SignerThumbPrint: string, TSAAddress: string): Promise<string>;
  /** One more signer of a detached signature, by the content's digest. */
  CoSignHash(SignedMessage: string, hash: string, HashAlgorithm: string, SignerThumbPrint: string, TSAAddress: string): Promise<string>;
  /**
   * Up to 10,000 items, Base64 texts joined by ","; HashAlgorithm "" signs them as data, an OID
   * as digests. The signatures in item order joined by ",", or "" when any item fails. The user
   * confirms the whole batch once, told how many items it holds.
   */
  SignBatch(items: string, HashAlgorithm: string, SignerThumbPrint: string, Detached: boolean, TSAAddress: string): Promise<string>;
  /**
   * CAdES-BES to CAdES-T: every signer without a signature time stamp gets one. No key is used;
   * with a TSAAddress the user confirms the request to that service.
   */
  EnhanceSignature(SignedMessage: string, TSAAddress: string): Promise<string>;
  /**
   * The CadesRes report (never ""). Attached: message and hash "". Detached: the content in
   * `message`, or its digest in `hash` with HashAlgorithm.
   */
  CheckCadesSignature(SignedMessage: string, message: string, hash: string, HashAlgorithm: string): Promise<string>;
  /** Why the last CAdES method of this control failed, in Russian; "" after a success. */
  GetLastErrorMessage(): Promise<string>;
}

/**
 * The digest OIDs of HashAlgorithm: Streebog-256 for a GOST R 34.10-2012 256-bit key,
 * Streebog-512 for a 512-bit one, GOST R 34.11-94 for a GOST R 34.10-2001 key.
 */
export type HashAlgorithmOid = "1.2.643.7.1.1.2.2" | "1.2.643.7.1.1.2.3" | "1.2.643.2.2.9";

/** A control as Morvell.create() makes it: the methods, and the status of the last call. */
export type Control = MorvellControl & {
  /** The code and messages of the call answered last (null before the first). */
  readonly lastStatus: CallStatus | null;
};

export interface CreateOptions {
  /** "return" (the default): failed calls resolve with the control's result; "throw": reject. */
  errors?: "return" | "throw";
}

/** What Morvell.available() finds. */
export interface Availability {
  state: "ready" | "extension-missing" | "host-missing" | "version-mismatch";
  /** The code of a state other than "ready". */
  code?: ErrorCode;
  extension: string | null;
  host: string | null;
  protocol: number | null;
  message: string;
}

export interface MorvellApi {
  create(options?: CreateOptions): Promise<Control>;
  /** The extension's and host's versions, without touching anything of the user's. */
  version(): Promise<{ extension: string; host: string; protocol: number }>;
  /**
   * The user picks one of the certificates in their store in Morvell's window; the page gets
   * that one only. Rejects with UserCancelled when the window is closed.
   */
  pickCertificate(): Promise<{ certificate: string; thumbprint: string }>;
}

declare global {
  interface Window {
    /** Defined by the extension at document start; absent without it. */
    readonly Morvell?: MorvellApi;
  }
}

/**
 * A control as MorvellLoader.create() makes it: SignBatch also takes the items as an array of
 * Base64 strings, which it joins with "," (an item holding "," rejects with BadRequest).
 */
export type LoaderControl = Omit<Control, "SignBatch"> & {
  readonly lastStatus: CallStatus | null;
  SignBatch(items: string | readonly string[], HashAlgorithm: string, SignerThumbPrint: string, Detached: boolean, TSAAddress: string): Promise<string>;
};

/** The loader (morvell.js): Morvell.available() and Morvell.create() for any page. */
export declare const MorvellLoader: {
  available(timeoutMs?: number): Promise<Availability>;
  create(options?: CreateOptions): Promise<LoaderControl>;
};

/** A Streebog hash in progress (streebog.js). */
export interface StreebogHash {
  update(data: Uint8Array | ArrayBuffer): StreebogHash;
  /** The digest, 32 or 64 bytes, in the order CMS carries it (OpenSSL's md_gost12_*). */
  digest(): Uint8Array;
}

/** GOST R 34.11-2012 in the page (streebog.js), for SignHash and CheckCadesSignature by digest. */
export declare const Streebog: {
  create(bits: 256 | 512): StreebogHash;
  digest(bits: 256 | 512, data: Uint8Array | ArrayBuffer): Uint8Array;
  /** A File or Blob read in slices of 4 MiB; progress after each. */
  digestBlob(bits: 256 | 512, blob: Blob, progress?: (done: number, total: number) => void): Promise<Uint8Array>;
  hex(bytes: Uint8Array): string;
};
