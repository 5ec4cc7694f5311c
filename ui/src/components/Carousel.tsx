import { memo, useEffect, useState } from "react";
import { Flex, Text } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { installCarousel1, installCarousel2, installCarousel3 } from "../assets/images";

export type SlideIndex = "1" | "2" | "3";

const images: Record<SlideIndex, string> = { "1": installCarousel1, "2": installCarousel2, "3": installCarousel3 };
const following: Record<SlideIndex, SlideIndex> = { "1": "2", "2": "3", "3": "1" };
export const SLIDE_INTERVAL_MS = 2000;

export function CarouselSlide({ index, active }: { index: SlideIndex; active: boolean }) {
  const { t } = useTranslation();
  return (
    <Flex
      direction="column"
      align="center"
      gap="1"
      data-slide={index}
      data-active={active}
      aria-hidden={!active}
      style={{
        position: "absolute",
        opacity: active ? 1 : 0,
        transition: "opacity 1s cubic-bezier(0.4, 0, 0.2, 1)",
      }}
    >
      <Flex align="center" justify="center" style={{ width: 436, height: 271 }}>
        <img src={images[index]} alt="" draggable={false} />
      </Flex>
      <Text as="p" size="2" align="center">
        {t(`hint_install_carousel_${index}`)}
      </Text>
    </Flex>
  );
}

// The carousel has no properties: a memo keeps the installing screen's
// renders, one per progress message, from rendering the slides again.
export const Carousel = memo(function Carousel() {
  const [active, setActive] = useState<SlideIndex>("1");
  useEffect(() => {
    const timer = setInterval(() => setActive((a) => following[a]), SLIDE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <Flex
      align="center"
      justify="center"
      width="100%"
      height="100%"
      data-carousel=""
      style={{ position: "relative", pointerEvents: "none" }}
    >
      {(["1", "2", "3"] as const).map((i) => (
        <CarouselSlide key={i} index={i} active={active === i} />
      ))}
    </Flex>
  );
});
