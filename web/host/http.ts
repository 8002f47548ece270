// The host's guarded page reader: the host resolves the address's name, refuses local and
// private addresses (also behind a redirect, checked before each hop is requested), connects
// only to the address it checked, and reads at most 2 MB within 8 seconds.
import { invoke } from "./bridge";

export interface FetchedPage {
  status: number;
  /** The address of the last hop. */
  url: string;
  /** Empty when the reply had none. */
  contentType: string;
  body: string;
}

export const fetchPage = (url: string): Promise<FetchedPage> => invoke<FetchedPage>("plugin:http|fetch_page", { url });
