/**
 * Names from outside (hub repositories and files, catalog models, creators and files) as they may be shown:
 * each control character and each invisible bidirectional formatting control (U+202A–U+202E, U+2066–U+2069)
 * replaced by U+FFFD, so that no name reorders the text around it or hides what it holds. Right-to-left
 * letters themselves stay as they are. The core applies the same rule to the names it sends.
 */
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/gu;

export function shownName(name: string): string;
export function shownName(name: string | null | undefined): string | null | undefined;
export function shownName(name: string | null | undefined): string | null | undefined {
  return name == null ? name : name.replace(HIDDEN, "\ufffd");
}
