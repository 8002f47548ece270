// The seven built-in companions' portraits, bundled with hashed names.
import orbel from "./companions/orbel.png";
import mirel from "./companions/mirel.png";
import nyxa from "./companions/nyxa.png";
import sarev from "./companions/sarev.png";
import bastel from "./companions/bastel.png";
import ilvane from "./companions/ilvane.png";
import pexo from "./companions/pexo.png";

export const companionPictures = { orbel, mirel, nyxa, sarev, bastel, ilvane, pexo } as const;
export type CompanionPictureName = keyof typeof companionPictures;
