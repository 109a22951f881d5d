import { invoke } from "../ipc";

/** The program's own build version, e.g. "0.1.0-alpha.1". */
export function appVersion(): Promise<string> {
  return invoke<string>("app_version", {});
}

/** The user's interface language as a BCP 47 tag. */
export function getLocale(): Promise<string> {
  return invoke<string>("get_locale", {});
}
