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
}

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

/** The loader (morvell.js): Morvell.available() and Morvell.create() for any page. */
export declare const MorvellLoader: {
  available(timeoutMs?: number): Promise<Availability>;
  create(options?: CreateOptions): Promise<Control>;
};
